// Placeholder until the controller link is built: nothing is written to the controller UART.
#include "core/subsystems.h"

extern "C" {
int32_t init_lock_usart(void) { return 1; }
int32_t check_sys_status(void) { return 0; }
int32_t write_data_to_GD(const uint8_t*, int32_t) { return 0; }
void dev_GD32_recv_handler(const uint8_t*, int32_t) {}
}
