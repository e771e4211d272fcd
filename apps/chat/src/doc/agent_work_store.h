#pragma once
// Agent work as a message map in the document holds it (see model/agent_work.h).

#include <optional>

#include "crdt/document.h"
#include "model/agent_work.h"

namespace chat {

// The work recorded on a message map, reading every older form too; none when the message
// has no work or its state cannot be read.
std::optional<AgentWork> read_agent_work(const crdt::ReadDoc& doc, crdt::ObjId message);
// Stores `work` on the message, writing only what differs from what is there.
void write_agent_work(crdt::Transaction& tx, crdt::ObjId message, const AgentWork& work);

}  // namespace chat
