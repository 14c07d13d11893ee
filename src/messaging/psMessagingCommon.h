// The messaging plug-in's registries and request ids as the program has always named them: the
// clients registered for messaging, the software they registered, and how a registry travels in
// the list stream. They are the server's and the client's shared format, so they live in the
// database platform (platform/nx/nx_messaging_registry.h, docs/list-stream.md); this header keeps
// their names in the program's namespace.
#pragma once

#include "platform/nx/nx_messaging_registry.h"

namespace zeltor {

using nx::TpsnxMessagingRequest;
using enum nx::TpsnxMessagingRequest;
using nx::ListStreamReader;
using nx::ListStreamWriter;
using nx::TnxRegisteredSWItem;
using nx::TnxRegisteredSWList;
using nx::TpsnxRegisteredClientItem;
using nx::TpsnxRegisteredClientList;
using nx::TRegisteredList;
using nx::ValueTag;

} // namespace zeltor
