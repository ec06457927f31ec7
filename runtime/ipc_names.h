#pragma once
// The names of the library's cross-process objects.

namespace keycore {

// Every named System V object of the library begins with this text.
inline constexpr char kIpcNamePrefix[] = "77d27154-7d0d-4d0e-926a-86fcd88dc536";

} // namespace keycore
