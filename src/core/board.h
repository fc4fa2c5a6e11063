// The box's board: every device and line the library drives, named once (the UARTs and the AT
// port, the GPIO lines, the LEDs, the sensor's and the codec's nodes, the kernel's power and USB
// nodes), and the one writer of a node. Every path is as the device knows it; the seam maps it.
//
// One writer per line: the CAN transceiver's enable, the GNSS antenna amplifier, the autosleep
// switch and the USB gadget are each set here only. The writers say what happened (a node that
// is missing, did not open, or took the write short); the callers keep their own log lines.
#pragma once

#include <cstddef>
#include <cstdint>

namespace board {

// ---- serial devices -------------------------------------------------------------------------
constexpr const char* kControllerUart = "/dev/ttyHSL1";  // the bike's controller MCU
constexpr const char* kBleUart = "/dev/ttyHSL2";         // the BLE MCU
constexpr const char* kAtPort = "/dev/smd7";             // the modem's AT port
constexpr const char* kBootFlash = "/dev/mtd0";          // the boot partition's flash

// ---- GPIO lines (sysfs) ---------------------------------------------------------------------
constexpr int32_t kLnaGpio = 4;        // GNSS antenna amplifier
constexpr int32_t kCanEnableGpio = 7;  // CAN transceiver enable

// ---- LEDs -----------------------------------------------------------------------------------
constexpr const char* kGpsLed = "/sys/bus/platform/drivers/ledctrl/gps_led";
constexpr const char* kNetLed = "/sys/bus/platform/drivers/ledctrl/net_led";

// ---- audio codec and inertial sensor --------------------------------------------------------
constexpr const char* kAudioPaMode = "/sys/bus/platform/drivers/mdm9607-asoc-tomtom/audio_pa_mode";
constexpr const char* kCodecPower = "/sys/bus/i2c/drivers/bmi160/codec_power";
// An attribute of the input device with number fid: "/sys/devices/virtual/input/input<fid>/<attr>".
void input_attr_path(char* out, size_t size, int32_t fid, const char* attr);

// ---- the kernel's power and USB nodes -------------------------------------------------------
constexpr const char* kWakeLock = "/sys/power/wake_lock";
constexpr const char* kWakeUnlock = "/sys/power/wake_unlock";
constexpr const char* kAutosleep = "/sys/power/autosleep";
constexpr const char* kUsbDusb = "/sys/devices/virtual/android_usb/android0/dusb";
constexpr const char* kUsbEnable = "/sys/devices/virtual/android_usb/android0/enable";
constexpr const char* kUsbOnline = "/sys/devices/78d9000.usb/power_supply/usb/online";
constexpr const char* kPowerOnReason = "/sys/bus/spmi/drivers/qcom,qpnp-power-on/on_reason";
constexpr const char* kPowerOffReason = "/sys/bus/spmi/drivers/qcom,qpnp-power-on/off_reason";

// ---- the one writer -------------------------------------------------------------------------
enum class Write : int32_t {
  kDone = 1,         // every byte taken
  kMissing = 2,      // an existing node was asked for and there is none
  kOpenFailed = 0,   // the node did not open
  kWriteFailed = -1  // it took fewer bytes than given
};
enum class Node : int32_t {
  kExisting,  // a kernel node that must be there: nothing is created
  kCreate,    // created when missing (a GPIO or LED attribute, a file under a test's root)
};
// Writes len bytes of data to path whole, from its start, in one write.
Write write_node(const char* path, const void* data, size_t len, Node kind);
// The same for a text (its length without the terminator).
Write write_text(const char* path, const char* text, Node kind);
// A node exists unless looking it up says ENOENT.
bool node_exists(const char* path);

// ---- the lines ------------------------------------------------------------------------------
// A GPIO line exported and set as an output, or its value (level 0 or 1) set.
void gpio_output(int32_t line);
void gpio_set(int32_t line, int32_t level);
// The CAN transceiver's enable line: exported, an output, then the level.
void set_can_enable(int32_t level);
// The GNSS antenna amplifier's line (already an output).
void set_lna(int32_t level);
// The kernel's autosleep switch: "mem" (on) or "off".
Write set_autosleep(bool on);
// The USB gadget switch: both nodes rewritten whole with value, the enable node last when
// enable_last, then flushed.
void set_usb_gadget(const char* value, bool enable_last);
// The USB controller's wake-up source released: the gadget's dusb node set to 1, then 0.
void release_usb_wakeup(void);

}  // namespace board
