/*
 * Implements the secret store on QtKeychain jobs. Each request builds its own job and hands it to
 * run(), which checks that a store is reachable, starts the job beside a timeout, and turns
 * whichever ends first into the single answer. The store object itself holds just the service name
 * and the timeout.
 */
#include "platform/secret_store.h"

#include <qt6keychain/keychain.h>

#include <QPointer>
#include <QTimer>

namespace pelmar {
namespace {

SecretStore::Outcome outcomeOf(QKeychain::Error error)
{
    switch (error) {
    case QKeychain::NoError:
        return SecretStore::Outcome::Done;
    case QKeychain::EntryNotFound:
        return SecretStore::Outcome::NotFound;
    case QKeychain::NoBackendAvailable:
    case QKeychain::NotImplemented:
        return SecretStore::Outcome::Unavailable;
    // Everything else, such as access denied by the user, counts as a refusal, with the job's
    // error text passed along.
    default:
        return SecretStore::Outcome::Failed;
    }
}

class KeychainStore final : public SecretStore {
public:
    KeychainStore(QString service, int timeoutMs) : m_service(std::move(service)), m_timeoutMs(timeoutMs) {}

    void read(const QString& key, Answer answer) override
    {
        auto* job = new QKeychain::ReadPasswordJob(m_service);
        job->setKey(key);
        // The value is fetched through a callback because the job holds it only once it has
        // finished.
        run(job, std::move(answer), [job] { return job->binaryData(); });
    }

    void write(const QString& key, const QByteArray& value, Answer answer) override
    {
        auto* job = new QKeychain::WritePasswordJob(m_service);
        job->setKey(key);
        job->setBinaryData(value);
        run(job, std::move(answer), [] { return QByteArray(); });
    }

    void remove(const QString& key, Answer answer) override
    {
        auto* job = new QKeychain::DeletePasswordJob(m_service);
        job->setKey(key);
        run(job, [answer = std::move(answer)](Outcome outcome, const QByteArray& value, const QString& error) {
            // Removing what is not there leaves the store as asked.
            answer(outcome == Outcome::NotFound ? Outcome::Done : outcome, value, error);
        }, [] { return QByteArray(); });
    }

private:
    // Takes over `job`. `value` is called only after success, while the job is still alive.
    void run(QKeychain::Job* job, Answer answer, std::function<QByteArray()> value)
    {
        if (!systemSecretStoreReachable()) {
            // Auto-delete acts only on a job that has run, so this one is deleted by hand. The
            // answer then comes before the request returns.
            delete job;
            answer(Outcome::Unavailable, {}, QStringLiteral("there is no credential store in this session"));
            return;
        }
        // Never the plain-text fallback: a secret is stored safely or not at all.
        job->setInsecureFallback(false);
        job->setAutoDelete(true);
        // Shared by both handlers below: the first to run sets it, and the other sees true and
        // returns. A job that finishes after the timeout is therefore dropped silently, though a
        // late write or removal may still have taken effect in the store.
        auto answered = std::make_shared<bool>(false);
        // As a child of the job, the timer goes away with it and cannot fire afterwards.
        auto* timer = new QTimer(job);
        timer->setSingleShot(true);
        QObject::connect(timer, &QTimer::timeout, job, [answer, answered] {
            if (std::exchange(*answered, true)) return;
            answer(Outcome::NotAnswered, {}, QStringLiteral("the credential store did not answer"));
        });
        QObject::connect(job, &QKeychain::Job::finished, job, [answer, answered, value](QKeychain::Job* done) {
            if (std::exchange(*answered, true)) return;
            const Outcome outcome = outcomeOf(done->error());
            // Nothing found in a locked store is not "nothing stored": it is asked again later.
            if (outcome == Outcome::NotFound && systemSecretStoreLocked()) {
                answer(Outcome::NotAnswered, {}, QStringLiteral("the credential store is locked"));
                return;
            }
            answer(outcome, outcome == Outcome::Done ? value() : QByteArray(), done->errorString());
        });
        timer->start(m_timeoutMs);
        job->start();
    }

    QString m_service;
    int m_timeoutMs;
};

}  // namespace

std::unique_ptr<SecretStore> createSystemSecretStore(const QString& service, int timeoutMs)
{
    return std::make_unique<KeychainStore>(service, timeoutMs);
}

}  // namespace pelmar
