#pragma once

#include <filesystem>
#include <string>

namespace velkaro::test {

// Makes this test process a network namespace of its own with its loopback up, so that it may
// bind any port and set the namespace's own sysctls and firewall; the servers it starts inherit
// it. False where that is not allowed.
bool EnterOwnNetworkNamespace();

// Makes this test process a mount namespace of its own whose mounts reach no other, and binds a
// fresh file with text over each system file given (such as /etc/resolv.conf), for this process
// and its children alone. False where that is not allowed.
bool EnterOwnMountNamespace();
bool BindOver(const std::filesystem::path &systemFile, const std::filesystem::path &scratch,
              const std::string &text);

} // namespace velkaro::test
