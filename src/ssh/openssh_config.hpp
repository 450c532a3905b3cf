// The environment lines (SendEnv, SetEnv) of the OpenSSH client's
// configuration files that apply to one connection, read as ssh reads them:
// the user's file, then the system's; Host and Match blocks; Include. libssh
// reads the same files for the other options but not for these.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ssh/openssh_options.hpp"

namespace kv {

// What the Host and Match lines are compared with.
struct OpenSshConfigTarget {
    std::string host;        // as the session names it (Host, Match originalhost)
    std::string hostname;    // the host connected to, after HostName (Match host)
    std::string user;        // the remote user (Match user)
    std::string local_user;  // (Match localuser)
};

struct OpenSshConfigFile {
    std::filesystem::path path;
    // Where an Include's relative paths start (~/.ssh for the user's file,
    // /etc/ssh for the system's).
    std::filesystem::path include_folder;
    // The home folder "~" stands for in an Include; none in the system's file.
    std::optional<std::filesystem::path> home;
};

// ~/.ssh/config in the home folder the password database gives (the one
// libssh reads), then /etc/ssh/ssh_config.
std::vector<OpenSshConfigFile> default_openssh_config_files();

// Adds what the files' SendEnv and SetEnv lines say for the target, in file
// order, after what the environment holds already (the session's own lines
// come first, as ssh's -o options do). A file that cannot be read is
// skipped. Match exec never applies: no command of the files is run.
void read_openssh_config_environment(const std::vector<OpenSshConfigFile>& files, const OpenSshConfigTarget& target,
                                     EnvironmentOptions& environment);

}  // namespace kv
