/*
 * Maps the operation names a page sends to enum values and decides which window may use which
 * operation. A label selects a capability set, a name selects an operation, and isGranted()
 * combines the two. The table serves lookups in both directions, while the grants live in a
 * separate switch, so a new operation needs an entry in each.
 */
#include "core/capabilities.h"

#include <array>

namespace pelmar {
namespace {

// The count is part of the type: a further row does not compile until 24 is raised.
constexpr std::array<OperationName, 24> kOperations{{
    {Operation::AppInfo, "app.info"},
    {Operation::WindowQuery, "window.state"},
    {Operation::EventListen, "event.listen"},
    {Operation::EventUnlisten, "event.unlisten"},
    {Operation::EventEmit, "event.emit"},
    {Operation::EventEmitTo, "event.emitTo"},
    {Operation::WindowShow, "window.show"},
    {Operation::WindowHide, "window.hide"},
    {Operation::WindowSetAlwaysOnTop, "window.setAlwaysOnTop"},
    {Operation::WindowSetSize, "window.setSize"},
    {Operation::WindowStartDragging, "window.startDragging"},
    {Operation::WindowSetPosition, "window.setPosition"},
    {Operation::AutostartEnable, "autostart.enable"},
    {Operation::AutostartDisable, "autostart.disable"},
    {Operation::AutostartQuery, "autostart.isEnabled"},
    {Operation::HttpSend, "http.fetch"},
    {Operation::HttpReadBody, "http.readBody"},
    {Operation::HttpCancel, "http.cancel"},
    {Operation::OpenUrl, "opener.openUrl"},
    {Operation::RevealFile, "opener.revealItemInDir"},
    {Operation::MenuPopup, "menu.popup"},
    {Operation::SecretsRead, "secrets.read"},
    {Operation::SecretsWrite, "secrets.write"},
    {Operation::SecretsRemove, "secrets.remove"},
}};

}  // namespace

std::span<const OperationName> allOperations() { return kOperations; }

std::optional<Operation> operationByName(QStringView name)
{
    for (const OperationName& entry : kOperations) {
        // The comparison is exact and case-sensitive; an unknown name gives nullopt.
        if (name == QLatin1StringView(entry.name)) return entry.operation;
    }
    return std::nullopt;
}

QString operationName(Operation operation)
{
    for (const OperationName& entry : kOperations) {
        if (entry.operation == operation) return QString::fromLatin1(entry.name);
    }
    return {};
}

bool isGranted(CapabilitySet set, Operation operation)
{
    // There is no default branch, so an operation without a case falls through to the refusal at
    // the end.
    switch (operation) {
    case Operation::AppInfo:
    case Operation::WindowQuery:
    case Operation::EventListen:
    case Operation::EventUnlisten:
    case Operation::EventEmit:
    case Operation::EventEmitTo:
    case Operation::WindowShow:
    case Operation::WindowHide:
    case Operation::WindowSetAlwaysOnTop:
        return true;
    case Operation::WindowSetSize:
    case Operation::WindowStartDragging:
    case Operation::AutostartEnable:
    case Operation::AutostartDisable:
    case Operation::AutostartQuery:
    case Operation::HttpSend:
    case Operation::HttpReadBody:
    case Operation::HttpCancel:
    case Operation::OpenUrl:
    case Operation::RevealFile:
    case Operation::MenuPopup:
    case Operation::SecretsRead:
    case Operation::SecretsWrite:
    case Operation::SecretsRemove:
        return set == CapabilitySet::Default;
    case Operation::WindowSetPosition:
        // Neither set contains the other: "pill" may call window.setPosition but not
        // window.setSize, and a window with the Default set the reverse.
        return set == CapabilitySet::Pill;
    }
    return false;
}

CapabilitySet capabilitySetForLabel(QStringView label)
{
    // Only the exact label "pill" selects the small set; any other label, an empty one included,
    // gets Default.
    return label == QLatin1StringView("pill") ? CapabilitySet::Pill : CapabilitySet::Default;
}

}  // namespace pelmar
