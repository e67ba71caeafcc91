// The Credential Manager is part of every Windows session.

#include "platform/secret_store.h"

namespace pelmar {

bool systemSecretStoreReachable() { return true; }

// The Credential Manager opens with the session and is never locked within it.
bool systemSecretStoreLocked() { return false; }

}  // namespace pelmar
