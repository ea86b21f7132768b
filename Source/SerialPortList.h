// Quorvel: the machine's serial ports.
#pragma once

#include "QuorvelExport.h"

#include <string>
#include <vector>

namespace Quorvel {

// Replaces the contents of Strings with the names of the machine's serial ports:
// the device paths of the real serial devices (/dev/ttyS4, /dev/ttyUSB0, in
// natural order), then their stable names under /dev/serial/by-id. Every name
// is accepted as a connection's Port. Call it on the main thread. A missing or
// unreadable system directory only gives fewer names; raises nothing beyond
// std::bad_alloc.
QUORVEL_API void EnumSerialPorts(std::vector<std::string>& Strings);

// What the system tells about one serial port; empty where it tells nothing
// (a pseudo-terminal, a port on the board has no USB fields).
struct TSerialPortInfo {
    std::string Path;         // "/dev/ttyUSB0"
    std::string StableName;   // "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1-if00-port0"
    std::string Driver;       // "ftdi_sio"
    std::string VendorId;     // USB vendor and product IDs, 4 hex digits: "0403"
    std::string ProductId;    // "6001"
    std::string Manufacturer; // as the USB device names itself: "FTDI"
    std::string Product;      // "FT232R USB UART"
};

// Replaces the contents of Ports with the machine's serial devices, in the
// order of EnumSerialPorts, each with its stable name, driver and USB device
// where the system knows them; a stable name that leads to no listed device
// comes last with only its Path. Call it on the main thread. Unreadable system
// files only give fewer details; raises nothing beyond std::bad_alloc.
QUORVEL_API void EnumSerialPortInfo(std::vector<TSerialPortInfo>& Ports);

} // namespace Quorvel
