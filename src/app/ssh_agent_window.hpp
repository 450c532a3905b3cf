// The SSH Agent window's logic. Every ssh-add call runs on a worker thread
// with a copy of the window's state (secrets included); the window's own
// copies of the secrets are wiped as the worker starts, and the worker's
// state, filled in by the agent tool, replaces the window's in a later frame.
#pragma once

#include <optional>
#include <string>

#include "core/channel.hpp"
#include "ssh/agent_tool.hpp"

namespace kv {

struct AppState;

struct AgentWindow {
    AgentWindowState state;
    // The operation at work and what the window says meanwhile.
    std::optional<Receiver<AgentWindowState>> job;
    std::string job_text;
};

// Tools > SSH Agent…
void open_ssh_agent_window(AppState& app);
// Each frame before drawing: a finished operation's state is taken; the
// agent's state is asked for once each time the window opens.
void agent_window_frame(AppState& app);
bool agent_job_running(const AppState& app);

// The window's buttons and sections. Each starts one operation unless one
// runs; the result becomes the window's message and the status is read again.
void refresh_agent(AppState& app);
void remove_key_from_agent(AppState& app, std::string fingerprint);
void remove_all_keys_from_agent(AppState& app);
void add_key_to_agent(AppState& app);
void add_smartcard_to_agent(AppState& app);
void remove_smartcard_from_agent(AppState& app);
void lock_the_agent(AppState& app);
void unlock_the_agent(AppState& app);

// "Close" and the title bar's close button: the status is read again next
// time the window opens; typed secrets are wiped.
void close_ssh_agent_window(AppState& app);

}  // namespace kv
