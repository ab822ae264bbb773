// File access of the configuration loader (the only OS calls it makes).
#ifndef PVN_SERVICES_CONFIG_CONFIG_FILE_H
#define PVN_SERVICES_CONFIG_CONFIG_FILE_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace pvn::config {

// The largest configuration file that is read.
inline constexpr std::size_t kMaxConfigFile = std::size_t{1} << 20;

// Reads a regular file of at most kMaxConfigFile bytes into out, never
// waiting on a FIFO or device. Empty, or the reason it was not read.
std::string read_config_file(const std::string &path, std::string &out);

// Copies the file shipped to copy, unless something is there already;
// directories that are missing are made, private to the user. Empty, or
// the reason no copy could be made.
std::string make_working_copy(const std::string &shipped, const std::string &copy);

}  // namespace pvn::config

#endif
