/*
 * Checks which operations each of the two window kinds may perform, how a window's label selects
 * its capability set, and the names by which pages call the operations. The expected grants are
 * written out by hand in kMatrix, and the first test holds every row against isGranted() for both
 * sets. The tests share no changing state, so they can run in any order.
 */
#include "core/capabilities.h"

#include <gtest/gtest.h>

#include <map>

namespace pelmar {
namespace {

// The whole matrix, every cell: {operation, pet window ("default"), pill window ("pill")}.
struct Cell {
    Operation op;
    bool pet;
    bool pill;
};

const Cell kMatrix[] = {
    {Operation::AppInfo, true, true},
    {Operation::WindowQuery, true, true},
    {Operation::EventListen, true, true},
    {Operation::EventUnlisten, true, true},
    {Operation::EventEmit, true, true},
    {Operation::EventEmitTo, true, true},
    {Operation::WindowShow, true, true},
    {Operation::WindowHide, true, true},
    {Operation::WindowSetAlwaysOnTop, true, true},
    {Operation::WindowSetSize, true, false},
    {Operation::WindowStartDragging, true, false},
    {Operation::WindowSetPosition, false, true},
    {Operation::AutostartEnable, true, false},
    {Operation::AutostartDisable, true, false},
    {Operation::AutostartQuery, true, false},
    {Operation::HttpSend, true, false},
    {Operation::HttpReadBody, true, false},
    {Operation::HttpCancel, true, false},
    {Operation::OpenUrl, true, false},
    {Operation::RevealFile, true, false},
    {Operation::MenuPopup, true, false},
    {Operation::SecretsRead, true, false},
    {Operation::SecretsWrite, true, false},
    {Operation::SecretsRemove, true, false},
};

TEST(Capabilities, EveryCellOfBothSets)
{
    // Only the sizes are compared, so each operation needs exactly one row: a new one fails here
    // until its row is added.
    ASSERT_EQ(std::size(kMatrix), allOperations().size()) << "an operation is missing from the matrix";
    for (const Cell& cell : kMatrix) {
        SCOPED_TRACE(operationName(cell.op).toStdString());
        EXPECT_EQ(isGranted(CapabilitySet::Default, cell.op), cell.pet);
        EXPECT_EQ(isGranted(CapabilitySet::Pill, cell.op), cell.pill);
    }
}

TEST(Capabilities, WindowLabelsChooseTheSet)
{
    EXPECT_EQ(capabilitySetForLabel(u"main"), CapabilitySet::Default);
    EXPECT_EQ(capabilitySetForLabel(u"pill"), CapabilitySet::Pill);
    // Case counts: `Pill` is not the pill's label and gets the default set.
    EXPECT_EQ(capabilitySetForLabel(u"Pill"), CapabilitySet::Default);
}

TEST(Capabilities, WireNamesRoundTripAndAreUnique)
{
    std::map<QString, int> seen;
    for (const OperationName& entry : allOperations()) {
        const QString name = QString::fromLatin1(entry.name);
        // A first sighting counts from 0 to 1; a name used by two operations would reach 2 and
        // fail.
        EXPECT_EQ(++seen[name], 1) << entry.name;
        ASSERT_TRUE(operationByName(name).has_value());
        EXPECT_EQ(*operationByName(name), entry.operation);
    }
    // Names match exactly: pages write `window.setSize`, with a capital S.
    EXPECT_FALSE(operationByName(u"window.setsize").has_value());
    EXPECT_FALSE(operationByName(u"").has_value());
}

}  // namespace
}  // namespace pelmar
