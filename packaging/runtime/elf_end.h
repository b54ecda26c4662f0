// Where the runtime's ELF file ends inside the AppImage: the SquashFS image
// starts at that offset.
#pragma once

#include <cstdint>

#include "platform/result.h"

namespace velto::appimage {

// The end of the ELF file that `fd` starts with: the furthest end of its
// header, its program header table, its section header table, the file
// contents of its segments and the contents of its sections. Fails with
// RuntimeError::BadImage when the file does not start with a 64-bit ELF
// header of this machine's byte order, or when a table lies beyond the
// file, and with RuntimeError::Io when the file cannot be read.
[[nodiscard]] Result<std::uint64_t> elf_end(int fd);

}  // namespace velto::appimage
