#pragma once
// The account's pet as the service keeps it: the record "/state" returns, the ready-made looks
// a user picks from, and the changes the pet pages make (look, pose, task, pause, artwork).
// Every change that the desktop should notice as a new event stamps `updatedAt`.
//
// Thread rule: pure functions on values.

#include <QJsonObject>
#include <QString>

#include <array>
#include <optional>

namespace pelmar::service {

struct PetLook {
    const char* label;
    const char* species;
    const char* palette;
    const char* accessory;
};

// The twelve ready-made looks, in the order the pages offer them.
extern const std::array<PetLook, 12> kPetLooks;
// The poses a user may set: the states the desktop knows.
extern const std::array<const char*, 8> kPetPoses;

struct PaletteColours {
    const char* coat;
    const char* shadow;
    const char* belly;
    const char* inside;
    const char* accent;
};
// The colours of a palette by name; the honey palette for a name that is not one of the twelve.
PaletteColours paletteColours(const QString& name);

bool isPetPose(const QString& pose);
// The index of the look whose three values `avatarConfig` has, if any.
std::optional<int> lookIndexOf(const QJsonObject& avatarConfig);

// A new pet with `name`, `role` and the look at `lookIndex`, ready and on no task.
QJsonObject newPet(const QString& name, const QString& role, int lookIndex, const QString& now);
QJsonObject withPose(QJsonObject pet, const QString& pose, const QString& now);
// Starts a task: a title, a chat of its own (`taskSessionId`) and the pose `working`.
QJsonObject withTask(QJsonObject pet, const QString& title, const QString& sessionId, const QString& now);
QJsonObject withoutTask(QJsonObject pet, const QString& now);
QJsonObject withPause(QJsonObject pet, bool paused, const QString& now);
// Artwork of `version` (1 or 2) identified by `rev`; an empty rev removes the artwork.
QJsonObject withSprite(QJsonObject pet, const QString& rev, int version);

// Limits of the texts a user types.
constexpr int kNameLimit = 40;
constexpr int kRoleLimit = 80;
constexpr int kTitleLimit = 200;
constexpr int kMessageLimit = 2000;

}  // namespace pelmar::service
