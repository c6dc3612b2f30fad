// What memory this process may still take.
#pragma once

#include <cstddef>
#include <string>

namespace karvel::core {

// The address space the process's limit (RLIMIT_AS) still leaves, in bytes
// (SIZE_MAX without a limit): thread stacks and allocator arenas are
// reserved from it before a byte of them is used.
size_t address_space_left();

// The memory this process may still take, in bytes: the least of what the
// system calls available, what the process's address-space limit leaves and
// what its control group leaves (SIZE_MAX when none can be read).
size_t available_memory();

// A byte count as gigabytes for a message, one decimal ("3.7").
std::string gigabytes(double bytes);

}  // namespace karvel::core
