#pragma once
// The bodies behind the command table. Every command of the table has a body; a command
// whose service is not part of this build answers an error saying so.
//
// Thread rule: bodies of main-thread commands run on the event loop and must stay short;
// bodies of task commands run on the task pool and may wait. Registration happens during
// start-up, before any page can call.

#include "core/command_table.h"
#include "core/json_text.h"
#include "core/result.h"

#include <QJsonValue>

#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

namespace pelmar {

class EventHub;
class FramesChannel;
struct HostState;

// Host objects a body may use besides its JSON arguments.
struct CommandContext {
    HostState& state;
    EventHub& events;
    const FramesChannel* frames;  // the channel argument, or nullptr when the command takes none
};

using CommandBody = std::function<Result<Json>(const CommandContext&, const DecodedArgs&)>;

class CommandRegistry {
public:
    CommandRegistry();

    void setBody(std::string_view name, CommandBody body);
    const CommandBody& body(const CommandSpec& spec) const;

private:
    std::unordered_map<std::string, CommandBody> m_bodies;
};

}  // namespace pelmar
