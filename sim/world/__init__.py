"""The simulated world of one box: root layout, broker, peers, loader (see launcher)."""
