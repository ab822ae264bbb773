// pvn's commands for alarms, operator messages, users and the audit trail
// of identity writes.
#ifndef PVN_TOOLS_PVN_ALARM_COMMANDS_H
#define PVN_TOOLS_PVN_ALARM_COMMANDS_H

#include <string>

#include "tools/pvn/commands.h"

namespace pvn::cli {

// The records of a queue (empty: "AlmUserQ"), oldest first; follow: then
// every new one as it comes, until interrupted.
int run_alarms(const Context &context, const std::string &queue, bool follow);
int run_send_text(const Context &context, const std::string &text);
int run_send_msg(const Context &context, const std::string &sender, const std::string &number);
// action: add, passwd, delete or list. password_fd: -1 asks the terminal.
int run_user(const Context &context, const std::string &action, const std::string &name, int password_fd);
int run_audit(const Context &context);

}  // namespace pvn::cli

#endif
