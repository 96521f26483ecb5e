#pragma once

#include <QString>
#include <cstdint>

// Sources of the equipment id on this system.
namespace platform {

// Command whose output is the system UUID (header-free on Linux).
QString systemUuidCommand();

// Command whose output is the processor id; empty where the system has none.
QString processorIdCommand();

// CPUID leaf 1: false (and zeros) where the instruction is not available.
bool cpuidLeaf1(uint32_t &eax, uint32_t &edx);

} // namespace platform
