// Byte ring FIFO between a UART reader thread (producer) and its frame handler (consumer).
// One slot always stays free, so a FIFO of capacity N holds at most N-1 bytes. Push and pop hold
// the FIFO's lock for the whole step; the size queries and predicates read the indexes without
// it (atomically, so a reader sees at worst a value one step old).
#include "core/core.h"

namespace {

uint32_t load_index(const uint32_t* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
void store_index(uint32_t* p, uint32_t v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }

bool usable(const ring_fifo_t* fifo) {
  return fifo && fifo->storage && fifo->capacity > 0 && fifo->lock;
}

uint32_t held(const ring_fifo_t* fifo) {
  uint32_t w = load_index(&fifo->write_index);
  uint32_t r = load_index(&fifo->read_index);
  return w >= r ? w - r : fifo->capacity + w - r;
}

}  // namespace

extern "C" {

int32_t ring_fifo_init(ring_fifo_t* fifo, uint8_t* storage, uint32_t capacity) {
  // A capacity of 0 has no slot at all (and would divide by zero in the index arithmetic).
  if (!fifo || !storage || capacity == 0) return -1;
  int32_t status = 0;
  mutex_type lock = Thread_create_mutex(&status);
  if (!lock || status != 0) return -1;
  fifo->storage = storage;
  fifo->capacity = capacity;
  store_index(&fifo->write_index, 0);
  store_index(&fifo->read_index, 0);
  fifo->lock = lock;
  return 0;
}

int32_t ring_fifo_push(ring_fifo_t* fifo, uint8_t byte) {
  if (!usable(fifo)) return -1;
  Thread_lock_mutex(fifo->lock);
  uint32_t w = fifo->write_index;
  uint32_t next = (w + 1) % fifo->capacity;
  if (next != load_index(&fifo->read_index)) {  // full: the byte is dropped
    fifo->storage[w] = byte;
    store_index(&fifo->write_index, next);
  }
  Thread_unlock_mutex(fifo->lock);
  return 0;
}

int32_t ring_fifo_pop(ring_fifo_t* fifo, uint8_t* out) {
  if (!usable(fifo) || !out) return -1;
  Thread_lock_mutex(fifo->lock);
  uint32_t r = fifo->read_index;
  if (r != load_index(&fifo->write_index)) {  // empty: the output stays as it was
    *out = fifo->storage[r];
    store_index(&fifo->read_index, (r + 1) % fifo->capacity);
  }
  Thread_unlock_mutex(fifo->lock);
  return 0;
}

int32_t ring_fifo_isEmpty(ring_fifo_t* fifo) {
  if (!fifo) return 1;
  return load_index(&fifo->write_index) == load_index(&fifo->read_index) ? 1 : 0;
}

int32_t ring_fifo_isFull(ring_fifo_t* fifo) {
  if (!fifo || fifo->capacity == 0) return 0;
  uint32_t next = (load_index(&fifo->write_index) + 1) % fifo->capacity;
  return next == load_index(&fifo->read_index) ? 1 : 0;
}

uint32_t get_ring_fifo_size(ring_fifo_t* fifo) {
  if (!fifo || fifo->capacity == 0) return 0;
  return held(fifo);
}

uint32_t get_ring_fifo_RemainingSize(ring_fifo_t* fifo) {
  if (!fifo || fifo->capacity == 0) return 0;
  uint32_t n = held(fifo);
  return n + 1 >= fifo->capacity ? 0 : fifo->capacity - n - 1;
}

}  // extern "C"
