// The Credential Manager is part of every Windows session.

#include "platform/secret_store.h"

namespace pelmar {

bool systemSecretStoreReachable() { return true; }

}  // namespace pelmar
