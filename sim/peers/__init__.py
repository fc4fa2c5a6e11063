"""Simulated peers of the box (one module each, built on peers.base)."""
