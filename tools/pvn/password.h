// Passwords for pvn: read from the terminal without echo, or, for
// scripts, from a file descriptor the caller opened (--password-fd N).
// Never from the command line or the environment.
#ifndef PVN_TOOLS_PVN_PASSWORD_H
#define PVN_TOOLS_PVN_PASSWORD_H

#include <string>

namespace pvn::cli {

// The first line of descriptor fd (fd -1: the terminal, with prompt shown
// and echo off). Empty string and the reason in error when there is none.
std::string read_password(int fd, const std::string &prompt, std::string &error);

// Wipes a password held in a string.
void wipe(std::string &secret);

}  // namespace pvn::cli

#endif
