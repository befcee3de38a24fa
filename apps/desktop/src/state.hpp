#pragma once

// The one application state of the window mode. The setup step builds it
// once and the command bridge manages it; every command reaches it with
// `call.state<state::AppState>()`. Each field is a shared handle to the state
// of one subsystem, so threads take clones of just the handles they use.

#include "paths.hpp"

#include "sorvanel/storage/storage.hpp"

#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace sorvanel::desktop::state {

// Conversations with an answer in flight; one answer per conversation.
struct AnsweringSet {
    std::mutex mutex;  // held for one insert or one remove only
    std::set<std::string> conversations;
};

struct AppState {
    DataLayout layout;
    std::shared_ptr<storage::Storage> storage;
    std::string host_api_version = "0.2.0";
    std::shared_ptr<AnsweringSet> answering = std::make_shared<AnsweringSet>();
    // Serialises the read-change-write of the stored settings; guards no data.
    std::shared_ptr<std::mutex> settings_lock = std::make_shared<std::mutex>();
};

}  // namespace sorvanel::desktop::state
