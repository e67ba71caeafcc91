/*
 * Checks how EventHub delivers events to native listeners: by matching event name, on the main
 * thread even when a worker emits, and not at all for invalid names or events addressed to one
 * window.
 */
#include "bridge/event_hub.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <gtest/gtest.h>

#include <thread>

namespace pelmar {
namespace {

TEST(EventHub, NativeListenersGetTheirEventsOnTheMainThread)
{
    EventHub hub;
    // Filled by the callback and read by the test without a lock, which relies on callbacks
    // running on the main thread.
    QList<QJsonValue> seen;
    QList<QThread*> threads;
    const int id = hub.listen(QStringLiteral("dictation:enabled"), [&](const QJsonValue& payload) {
        seen.append(payload);
        threads.append(QThread::currentThread());
    });
    hub.listen(QStringLiteral("other:event"), [&](const QJsonValue&) { ADD_FAILURE() << "wrong listener"; });

    ASSERT_TRUE(hub.emitAll(QStringLiteral("dictation:enabled"), QJsonValue(false)).ok());
    std::thread worker([&] { ASSERT_TRUE(hub.emitAll(QStringLiteral("dictation:enabled"), QJsonValue(true)).ok()); });
    // No events are processed during the join, so emitAll has to return on the worker without
    // waiting for the main thread. Delivery then happens in the loop below, for at most about five
    // seconds.
    worker.join();
    QElapsedTimer clock;
    clock.start();
    while (seen.size() < 2 && clock.elapsed() < 5000) QCoreApplication::processEvents();

    ASSERT_EQ(seen.size(), 2);
    EXPECT_EQ(seen[0], QJsonValue(false));
    EXPECT_EQ(seen[1], QJsonValue(true));
    for (QThread* thread : threads) EXPECT_EQ(thread, QCoreApplication::instance()->thread());

    hub.unlisten(id);
    ASSERT_TRUE(hub.emitAll(QStringLiteral("dictation:enabled"), QJsonValue(true)).ok());
    EXPECT_EQ(seen.size(), 2);
}

TEST(EventHub, InvalidNamesAreNotSent)
{
    EventHub hub;
    int calls = 0;
    // Registered under the same invalid name, so a wrongly sent event would be counted.
    hub.listen(QStringLiteral("bad name"), [&](const QJsonValue&) { ++calls; });
    EXPECT_FALSE(hub.emitAll(QStringLiteral("bad name"), QJsonValue()).ok());
    EXPECT_FALSE(hub.emitTo(QStringLiteral("main"), QString(), QJsonValue()).ok());
    EXPECT_EQ(calls, 0);
}

TEST(EventHub, EventsToOneWindowSkipNativeListeners)
{
    EventHub hub;
    int calls = 0;
    hub.listen(QStringLiteral("dictation:pill"), [&](const QJsonValue&) { ++calls; });
    ASSERT_TRUE(hub.emitTo(QStringLiteral("pill"), QStringLiteral("dictation:pill"), QJsonValue(1)).ok());
    EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace pelmar
