/*
 * Binds the options shared by both commands to fields of the caller's CommonOptions. Since -t
 * defaults to 300, its value alone cannot show whether it was given; LoadConfig takes timeoutGiven
 * for that.
 */
#include "velkaro/commonoptions.h"

namespace velkaro {

void DefineCommonOptions(OptionSet &options, CommonOptions &common) {
  options.Switch("version", &common.printVer, false, "print version");
  options.Text("c", &common.configFile, "config.json", "specify config file");
  options.Text("k", &common.cmdConfig.Password, "", "password");
  options.Integer("p", &common.cmdConfig.ServerPort, 0, "server port");
  options.Integer("t", &common.cmdConfig.Timeout, 300, "timeout in seconds");
  options.Text("m", &common.cmdConfig.Method, "", "encryption method, default: aes-256-cfb");
  options.Switch("d", &common.debugOn, false, "print debug message");
}

} // namespace velkaro
