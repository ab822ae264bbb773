// The tool's process on Windows: the environment of the C runtime and of
// the process, CreateProcess of the program's own file with a command
// line quoted for the C runtime's parser, the loader's file of pvn.dll,
// localtime_s and _mkgmtime.
#include "platform/program.h"

#include <windows.h>

#include <cstdlib>
#include <cstring>

namespace pvn::os {

namespace {

// One argument as the C runtime splits command lines: quoted when it is
// empty or holds a blank or a quote; backslashes are doubled before a
// quote and before the closing one.
void append_quoted(std::string &line, const std::string &arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
    line += arg;
    return;
  }
  line += '"';
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') backslashes = backslashes * 2 + 1;
    line.append(backslashes, '\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, '\\');
  line += '"';
}

// The program that runs again gets Ctrl-C itself, from the same console;
// this one only waits for it.
BOOL WINAPI ignore_console_event(DWORD event) { return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT; }

std::string error_text(DWORD code) {
  char text[256] = "";
  if (FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                     sizeof text, nullptr) == 0) {
    return "error " + std::to_string(code);
  }
  std::string out(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.')) {
    out.pop_back();
  }
  return out;
}

void make_inheritable(HANDLE h) {
  if (h != nullptr && h != INVALID_HANDLE_VALUE) SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
}

}  // namespace

void set_environment(const char *name, const char *value) {
  // The C runtime keeps a copy of its own, which getenv reads.
  const std::string entry = std::string(name) + "=" + value;
  _putenv(entry.c_str());
  SetEnvironmentVariableA(name, value);
}

RunAgain run_again(const char *program, const std::vector<std::string> &args) {
  RunAgain result;
  result.exit_code = -1;
  char file[MAX_PATH + 1] = "";
  const DWORD length = GetModuleFileNameA(nullptr, file, sizeof file);
  if (length == 0 || length >= sizeof file) {
    result.error = error_text(GetLastError());
    return result;
  }
  std::string line;
  append_quoted(line, program != nullptr && program[0] != '\0' ? program : file);
  for (const std::string &arg : args) {
    line += ' ';
    append_quoted(line, arg);
  }
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  make_inheritable(startup.hStdInput);
  make_inheritable(startup.hStdOutput);
  make_inheritable(startup.hStdError);
  PROCESS_INFORMATION info{};
  if (!CreateProcessA(file, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info)) {
    result.error = error_text(GetLastError());
    return result;
  }
  CloseHandle(info.hThread);
  SetConsoleCtrlHandler(ignore_console_event, TRUE);
  WaitForSingleObject(info.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(info.hProcess, &code);
  CloseHandle(info.hProcess);
  result.exit_code = static_cast<int>(code);
  return result;
}

std::string library_file() {
  HMODULE library = GetModuleHandleA("pvn.dll");
  char file[MAX_PATH + 1] = "";
  if (library == nullptr) return "(not found)";
  const DWORD length = GetModuleFileNameA(library, file, sizeof file);
  if (length == 0 || length >= sizeof file) return "(not found)";
  return std::string(file, length);
}

void local_time(std::time_t when, std::tm &parts, long &offset_east) {
  offset_east = 0;
  if (localtime_s(&parts, &when) == 0) {
    std::tm as_utc = parts;
    const std::time_t shifted = _mkgmtime(&as_utc);
    if (shifted != static_cast<std::time_t>(-1)) offset_east = static_cast<long>(shifted - when);
  } else {
    gmtime_s(&parts, &when);
  }
}

}  // namespace pvn::os
