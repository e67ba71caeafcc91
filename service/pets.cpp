/*
 * Builds and changes the pet's record as plain JSON values. newPet turns an index into kPetLooks
 * into a full record, and the functions beginning with `with` take a record by value and return
 * the changed copy, so the caller's own stays as it was until the result is stored. A record holds
 * its look as three strings, not as an index, and lookIndexOf finds the way back. The texts are
 * cut to their limits here, but a pose is stored unchecked, so callers ask isPetPose first.
 */
#include "pets.h"

#include <algorithm>
#include <utility>

namespace pelmar::service {
namespace {

const QString kUpdatedAt = QStringLiteral("updatedAt");

}  // namespace

// newPet takes an index into this table and lookIndexOf returns one, so a new order changes what
// an index means. Records hold the three values: after a change to a row's species, palette or
// accessory, pets made from it match no look. A palette named here needs its row in
// paletteColours, or its colours come out as honey.
const std::array<PetLook, 12> kPetLooks{{
    {"Honey fox", "fox", "honey", "scarf"},
    {"Lilac cat", "cat", "lilac", "bow"},
    {"Midnight owl", "owl", "midnight", "glasses"},
    {"Snow bunny", "bunny", "snow", "flower"},
    {"Cocoa bear", "bear", "cocoa", "none"},
    {"Mango dog", "dog", "mango", "bandana"},
    {"Panda", "panda", "snow", "headphones"},
    {"Slate penguin", "penguin", "slate", "partyhat"},
    {"Mint frog", "frog", "mint", "crown"},
    {"Ocean elephant", "elephant", "ocean", "tilak"},
    {"Coral tiger", "tiger", "coral", "none"},
    {"Forest koala", "koala", "forest", "flower"},
}};

const std::array<const char*, 8> kPetPoses{"ready", "thinking", "working", "asking", "done", "failed", "sleepy", "greeting"};

PaletteColours paletteColours(const QString& name)
{
    static const std::array<std::pair<const char*, PaletteColours>, 12> palettes{{
        {"honey", {"#C98545", "#81512F", "#F4D9AD", "#F2B38A", "#E7AB50"}},
        {"rose", {"#C97880", "#824A59", "#F8D9D7", "#F5B5B8", "#E9A0A0"}},
        {"forest", {"#729174", "#405C4B", "#D9E8C9", "#D5A28B", "#B2C47A"}},
        {"ocean", {"#6496AD", "#3A5D77", "#D9EAF1", "#E5B7A3", "#79C1C6"}},
        {"lilac", {"#9B83AF", "#645276", "#EEE3F5", "#E7B4B7", "#C2A1D8"}},
        {"mango", {"#E39A3B", "#9A5E1C", "#FCE7B8", "#F7C08A", "#F5C451"}},
        {"mint", {"#7DB8A0", "#3F7663", "#E1F3E9", "#F1C1B0", "#9FD9BC"}},
        {"cocoa", {"#7A5238", "#4A2F1F", "#E9D2BE", "#D9A188", "#C58A5C"}},
        {"midnight", {"#4A5378", "#2B3050", "#D6D9EA", "#E0B3B8", "#8E9BD6"}},
        {"coral", {"#E1806A", "#9B4B3A", "#FBDCD0", "#F7B7A5", "#F4A688"}},
        {"snow", {"#E9E4DC", "#A9A096", "#FFFDF9", "#F1C4C0", "#CFC4B5"}},
        {"slate", {"#8E969E", "#525A63", "#E6E9EC", "#E5B9B3", "#B6C1CB"}},
    }};
    for (const auto& [palette, colours] : palettes) {
        if (name == QLatin1StringView(palette)) return colours;
    }
    // The fallback is whichever row stands first, so honey must stay there. Names compare with
    // case: "Rose" is not "rose" and gets honey.
    return palettes[0].second;
}

bool isPetPose(const QString& pose)
{
    for (const char* known : kPetPoses) {
        if (pose == QLatin1StringView(known)) return true;
    }
    return false;
}

// All three values must match, and as no species appears twice, at most one look can. A missing
// member reads as an empty string and matches nothing.
std::optional<int> lookIndexOf(const QJsonObject& avatarConfig)
{
    for (int i = 0; i < int(kPetLooks.size()); ++i) {
        const PetLook& look = kPetLooks[std::size_t(i)];
        if (avatarConfig.value(QStringLiteral("species")).toString() == QLatin1StringView(look.species)
            && avatarConfig.value(QStringLiteral("palette")).toString() == QLatin1StringView(look.palette)
            && avatarConfig.value(QStringLiteral("accessory")).toString() == QLatin1StringView(look.accessory)) {
            return i;
        }
    }
    return std::nullopt;
}

QJsonObject newPet(const QString& name, const QString& role, int lookIndex, const QString& now)
{
    // An index out of range is pulled to the nearest end instead of reading past the table: -1
    // gives look 0 and 99 gives look 11.
    const PetLook& look = kPetLooks[std::size_t(std::clamp(lookIndex, 0, int(kPetLooks.size()) - 1))];
    return {{QStringLiteral("name"), name.left(kNameLimit)},
            {QStringLiteral("role"), role.left(kRoleLimit)},
            {QStringLiteral("pose"), QStringLiteral("ready")},
            {QStringLiteral("petStatus"), QStringLiteral("active")},
            {QStringLiteral("avatarConfig"), QJsonObject{{QStringLiteral("species"), QLatin1StringView(look.species)},
                                                         {QStringLiteral("palette"), QLatin1StringView(look.palette)},
                                                         {QStringLiteral("accessory"), QLatin1StringView(look.accessory)}}},
            {kUpdatedAt, now}};
}

QJsonObject withPose(QJsonObject pet, const QString& pose, const QString& now)
{
    pet.insert(QStringLiteral("pose"), pose);
    pet.insert(kUpdatedAt, now);
    return pet;
}

// A task that is already there is overwritten, title and session together.
QJsonObject withTask(QJsonObject pet, const QString& title, const QString& sessionId, const QString& now)
{
    pet.insert(QStringLiteral("taskTitle"), title.left(kTitleLimit));
    pet.insert(QStringLiteral("taskSessionId"), sessionId);
    return withPose(std::move(pet), QStringLiteral("working"), now);
}

QJsonObject withoutTask(QJsonObject pet, const QString& now)
{
    pet.remove(QStringLiteral("taskTitle"));
    pet.remove(QStringLiteral("taskSessionId"));
    return withPose(std::move(pet), QStringLiteral("ready"), now);
}

// Pose and task stay as they are, so a pet let out of its pause is still on the same task.
QJsonObject withPause(QJsonObject pet, bool paused, const QString& now)
{
    pet.insert(QStringLiteral("petStatus"), paused ? QStringLiteral("paused") : QStringLiteral("active"));
    pet.insert(kUpdatedAt, now);
    return pet;
}

// Unlike the other changes this one leaves `updatedAt` alone, so new artwork does not count as a
// new event.
QJsonObject withSprite(QJsonObject pet, const QString& rev, int version)
{
    if (rev.isEmpty()) {
        pet.remove(QStringLiteral("sprite"));
    } else {
        pet.insert(QStringLiteral("sprite"), QJsonObject{{QStringLiteral("rev"), rev}, {QStringLiteral("version"), version}});
    }
    return pet;
}

}  // namespace pelmar::service
