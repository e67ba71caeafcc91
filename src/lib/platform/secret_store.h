#pragma once
// The operating system's credential store: the Secret Service (GNOME Keyring, KWallet) on
// Linux, the Credential Manager on Windows, through QtKeychain. The desktop's pairing secrets
// live here and nowhere else; where there is no store they are kept for the run only.
//
// Thread rule: main thread; answers arrive on the main thread, each exactly once.

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>

namespace pelmar {

class SecretStore {
public:
    enum class Outcome {
        Done,         // read: the value is in `value`; write and remove: done
        NotFound,     // read: nothing stored under the key
        Unavailable,  // no store on this system
        NotAnswered,  // a store is there but did not answer in time (locked, a prompt nobody saw)
        Failed,       // the store refused or broke; `error` says why
    };
    using Answer = std::function<void(Outcome outcome, const QByteArray& value, const QString& error)>;

    virtual ~SecretStore() = default;
    virtual void read(const QString& key, Answer answer) = 0;
    virtual void write(const QString& key, const QByteArray& value, Answer answer) = 0;
    virtual void remove(const QString& key, Answer answer) = 0;
};

// Whether this session has a store to ask at all (on Linux: a Secret Service or KWallet on the
// session bus). Checked once per request; a system without one answers Unavailable at once.
bool systemSecretStoreReachable();
// Whether the store is there but locked (on Linux: the Secret Service's default collection),
// so that a read finds nothing although the entry may well be in it.
bool systemSecretStoreLocked();

// The system's store, entries under `service` (the application identifier). A request the
// store does not answer within `timeoutMs` (a locked keyring waiting on a prompt nobody sees)
// is NotAnswered: the store is there, and may answer later.
std::unique_ptr<SecretStore> createSystemSecretStore(const QString& service, int timeoutMs = 10'000);

}  // namespace pelmar
