#pragma once
// What each window's page may ask of the host besides the dictation commands. There are two
// sets: "default" for the pet window and "pill" for the pill window. The bridge checks every
// operation against the calling window's set before anything runs.

#include <QString>
#include <QStringView>

#include <optional>
#include <span>

namespace pelmar {

enum class Operation {
    // the read-only defaults: application facts and queries of the own window
    AppInfo,
    WindowQuery,
    // events
    EventListen,
    EventUnlisten,
    EventEmit,
    EventEmitTo,
    // the own window
    WindowShow,
    WindowHide,
    WindowSetAlwaysOnTop,
    WindowSetSize,
    WindowStartDragging,
    WindowSetPosition,
    // launch at login
    AutostartEnable,
    AutostartDisable,
    AutostartQuery,
    // HTTP through the host
    HttpSend,
    HttpReadBody,
    HttpCancel,
    // the system's default handlers
    OpenUrl,
    RevealFile,
    // the program's menu (the tray's), opened from the pet window
    MenuPopup,
    // the desktop's pairing secrets in the system's credential store
    SecretsRead,
    SecretsWrite,
    SecretsRemove,
};

enum class CapabilitySet { Default, Pill };

struct OperationName {
    Operation operation;
    const char* name;  // the name a page uses on the wire, such as "window.setSize"
};

std::span<const OperationName> allOperations();
std::optional<Operation> operationByName(QStringView name);
QString operationName(Operation operation);

bool isGranted(CapabilitySet set, Operation operation);

// The window labelled "pill" runs with the pill set; every other window with the default set.
CapabilitySet capabilitySetForLabel(QStringView label);

}  // namespace pelmar
