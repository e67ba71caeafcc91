// The service's pages in the browser: pairing a desktop with the code it shows, the desktops
// that are paired, the pet (name, role, look, pose, task, events, artwork), dictation settings
// and usage, and a task's chat. Plain HTML forms; every change answers with a redirect back to
// the page, which tells what happened. Texts a user typed are escaped wherever they are shown.

#include "server.h"

#include "pets.h"
#include "replies.h"
#include "sprite.h"

#include <QDateTime>
#include <QLocale>
#include <QJsonArray>
#include <QRegularExpression>
#include <QUrlQuery>

#include <variant>

namespace pelmar::service {
namespace {

// Bytes an ordinary form may send: 16384. The sheet upload is far larger and is let past this
// limit, but it uses the same number as room for what a multipart body holds around the file.
constexpr qsizetype kFormLimit = 16 * 1024;

// Turns <, >, & and the double quote into entities, so the result fits in element text and in a
// double-quoted attribute. Single quotes are left alone, so never put the result in a
// single-quoted attribute.
QString esc(const QString& text) { return text.toHtmlEscaped(); }

// UTC with milliseconds, so stored times compare and read the same whatever the machine's time
// zone is.
QString nowText() { return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs); }

const char* const kStyle = R"(
body{font:15px/1.45 system-ui,sans-serif;margin:0;background:#f6f3ee;color:#201c18}
header{display:flex;gap:24px;align-items:center;padding:12px 24px;background:#0d0d0c;color:#f6f3ee}
header a{color:#f6f3ee;margin-right:16px}main{max-width:760px;margin:0 auto;padding:8px 24px 48px}
section{background:#fff;border-radius:12px;padding:12px 20px;margin:16px 0;box-shadow:0 1px 3px #0002}
label{display:block;margin:6px 0}input,select,textarea{font:inherit;padding:4px 6px}button{font:inherit;padding:4px 12px;margin:4px 4px 4px 0}
.notice{background:#e3f4e3;border-radius:8px;padding:8px 12px}.error{background:#fbe0dc;border-radius:8px;padding:8px 12px}
.muted{color:#6b635b}.message{margin:6px 0;padding:6px 10px;border-radius:8px;background:#f1ece4}.message.me{background:#dfeaf7}
)";

// Title, notice and error are plain text and are escaped here. The body is taken as finished HTML,
// so whoever builds it must have escaped every stored or typed text already. An empty notice or
// error leaves its paragraph out.
QHttpServerResponse htmlPage(const QString& title, const QString& body, const QString& notice, const QString& error,
                             Status status = Status::Ok)
{
    // Both values go into one arg call, which fills the places in a single pass. With two chained
    // calls, a title containing %2 would swallow the style sheet.
    QString page = QStringLiteral("<!doctype html><html lang=en><head><meta charset=utf-8>"
                                  "<meta name=viewport content=\"width=device-width,initial-scale=1\"><title>%1 · Pelmar</title>"
                                  "<style>%2</style></head><body><header><strong>Pelmar</strong><nav>"
                                  "<a href=\"/pets\">Pets</a><a href=\"/dictation\">Dictation</a></nav></header><main>")
                       .arg(esc(title), QLatin1StringView(kStyle));
    if (!notice.isEmpty()) page += QStringLiteral("<p class=notice role=status>%1</p>").arg(esc(notice));
    if (!error.isEmpty()) page += QStringLiteral("<p class=error role=alert>%1</p>").arg(esc(error));
    // The body is appended and not passed through arg, so a percent sign in somebody's text stays
    // as it is.
    page += body + QStringLiteral("</main></body></html>");
    return QHttpServerResponse("text/html; charset=utf-8", page.toUtf8(), status);
}

// A 303 answer makes the browser fetch the new address with GET. Reloading the page afterwards
// repeats that GET and does not send the form a second time.
QHttpServerResponse seeOther(const QString& location)
{
    QHttpServerResponse response(QByteArray(), Status::SeeOther);
    response.setHeader("Location", location.toUtf8());
    return response;
}

// What the page says after a change; only these fixed texts are ever shown from the address.
QString noticeFor(const QHttpServerRequest& request)
{
    // The keys are the values that the handlers below put after "done=" in their redirects. A new
    // change needs its key here too, or the page comes back without saying anything.
    static const QHash<QString, QString> texts{
        {QStringLiteral("paired"), QStringLiteral("The desktop is paired. It shows your pet within a few seconds.")},
        {QStringLiteral("revoked"), QStringLiteral("The desktop was disconnected.")},
        {QStringLiteral("pet"), QStringLiteral("Your pet is saved.")},
        {QStringLiteral("unlinked"), QStringLiteral("The pet is no longer linked to your desktops.")},
        {QStringLiteral("pose"), QStringLiteral("The pose is set.")},
        {QStringLiteral("task"), QStringLiteral("The task has started.")},
        {QStringLiteral("event"), QStringLiteral("The pet tells your desktops.")},
        {QStringLiteral("paused"), QStringLiteral("The pet is paused.")},
        {QStringLiteral("resumed"), QStringLiteral("The pet is back.")},
        {QStringLiteral("artwork"), QStringLiteral("The artwork is saved.")},
        {QStringLiteral("no-artwork"), QStringLiteral("The artwork was removed.")},
        {QStringLiteral("settings"), QStringLiteral("Dictation settings saved.")},
        {QStringLiteral("reply"), QStringLiteral("Your reply was sent.")},
        {QStringLiteral("approved"), QStringLiteral("Approved. The pet is back at work.")},
    };
    // An absent or unknown key gives an empty string, and htmlPage then shows no notice.
    return texts.value(QUrlQuery(request.url()).queryItemValue(QStringLiteral("done")));
}

// Forms are taken only from the service's own pages: a browser names the page's origin, and
// another site's page must not be able to pair, unlink or change anything here.
bool fromOwnPage(const QHttpServerRequest& request)
{
    const QByteArray origin = request.value("origin");
    return origin.isEmpty() || origin == "http://" + request.value("host");
}

// Value and label are escaped here, so callers pass plain text. The places are filled by number,
// not by position: %3 stands inside the opening tag and receives the selected attribute.
QString option(const QString& value, const QString& label, bool selected)
{
    return QStringLiteral("<option value=\"%1\"%3>%2</option>").arg(esc(value), esc(label), selected ? QStringLiteral(" selected") : QString());
}

// The hidden field "from" carries "pets" or "dictation", the page the form stands on, so that
// /pets/pair knows where to send the browser afterwards.
QString pairForm(const QString& from)
{
    return QStringLiteral("<section><h2>Pair a desktop</h2><form method=post action=\"/pets/pair\">"
                          "<input type=hidden name=from value=\"%1\"><label>Code shown on the desktop "
                          "<input name=code autocomplete=off maxlength=6 required pattern=\"[A-Za-z0-9 ]{6,8}\"></label>"
                          "<button>Pair</button></form></section>")
        .arg(esc(from));
}

// The response is taken by value and handed back, so the call can wrap a freshly made response in
// a return statement. Zero seconds means there is no wait to announce, and no header is set.
QHttpServerResponse withRetryAfter(QHttpServerResponse response, int seconds)
{
    if (seconds > 0) response.setHeader("Retry-After", QByteArray::number(seconds));
    return response;
}

// The ids are made in /pets/task from 16 random bytes written as 32 lowercase hex digits. Callers
// check an id from the address with this before they use it as part of a record key.
bool isChatId(const QString& id)
{
    static const QRegularExpression hex(QStringLiteral("^[0-9a-f]{32}$"));
    return hex.match(id).hasMatch();
}

// One entry of a chat's "messages" array. "from" is "you" or "pet", and the chat page picks the
// side and the name by it. The text is stored as typed and escaped when it is shown.
QJsonObject message(const QString& from, const QString& text)
{
    return {{QStringLiteral("from"), from}, {QStringLiteral("text"), text}, {QStringLiteral("at"), nowText()}};
}

}  // namespace

// Shared by the JSON and the form side of /pets/pair. Returns nothing when the desktop is now
// paired, otherwise the status and text to answer with. The steps run in a fixed order: forget old
// wrong tries, check the limit, look the code up, mark the device as paired.
std::optional<Server::Refusal> Server::confirmPairing(const QString& typed)
{
    // Codes are short enough to guess: wrong ones are limited, for every client together
    // (they all arrive on loopback, so there is no telling them apart).
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    while (!m_wrongCodes.isEmpty() && m_wrongCodes.first() <= now - kWrongCodeWindowMs) m_wrongCodes.removeFirst();
    // The limit is checked before the code is looked up, so while it is reached even a right code
    // is refused, and such a refusal is not counted as another wrong try. Otherwise guessing could
    // go on during the wait.
    if (m_wrongCodes.size() >= kWrongCodesAllowed) {
        // Times are appended as they happen, so the first is the oldest. Once it leaves the window
        // the list is below the limit again, and that is all the wait has to cover.
        const qint64 wait = m_wrongCodes.first() + kWrongCodeWindowMs - now;
        // The wait is rounded up to whole seconds, so that a client that obeys it does not come
        // back too early: 1 ms gives 1000 / 1000 = 1, 1000 ms gives 1999 / 1000 = 1, and 1001 ms
        // gives 2000 / 1000 = 2.
        return Refusal{Status::TooManyRequests, QStringLiteral("Too many wrong codes. Wait a minute, then try again."), int((wait + 999) / 1000)};
    }
    // People type codes in groups and in small letters. simplified() first turns tabs and other
    // white space into plain spaces, then the spaces are dropped: " ab c 12 3" becomes "ABC123".
    const QString code = typed.simplified().remove(u' ').toUpper();
    // Only a code still valid matches; an expired one counts as a wrong one, and is said to be
    // expired while it is remembered.
    const std::optional<Device> device = code.isEmpty() ? std::nullopt : m_db.deviceByCode(code, now);
    if (!device) {
        // An empty code arrives here too, without a lookup, and counts as a wrong try like any
        // other.
        m_wrongCodes.append(now);
        if (!code.isEmpty() && m_db.codeExpired(code, now)) return Refusal{Status::Gone, QStringLiteral("This code has expired.")};
        return Refusal{Status::NotFound, QStringLiteral("No desktop is waiting for that code.")};
    }
    // A right code adds nothing to the list of wrong tries, and neither does a failed save, which
    // is not the fault of the person typing.
    if (!m_db.markPaired(device->deviceId, QDateTime::currentMSecsSinceEpoch())) {
        return Refusal{Status::InternalServerError, QStringLiteral("The pairing could not be saved.")};
    }
    return std::nullopt;
}

// There is one pet, kept under a fixed key. Callers hand over the complete object, built from the
// record they have just read, so the fields they do not mean to change have to be in it.
bool Server::storePet(const QJsonObject& pet) { return m_db.setRecord(QStringLiteral("pet"), pet); }

// Registers the handlers; nothing is answered until a request comes in. Each handler captures this
// and reads the store anew for each request, so a change shows on the next page load without a
// cache to refresh.
void Server::routePages()
{
    m_http.route("/", Method::Get, [] { return seeOther(QStringLiteral("/pets")); });

    // Tells this service apart from any other program on the port (the run script asks).
    m_http.route("/local-service", Method::Get, [] {
        return json({{QStringLiteral("service"), QStringLiteral("pelmar-local-service")}});
    });

    // The code a desktop shows, typed on /pets or /dictation (a form), or sent as JSON.
    m_http.route("/pets/pair", Method::Post, [this](const QHttpServerRequest& request) {
        // A much smaller limit than for the other forms, because the body holds little more than a
        // code. It is checked before anything is parsed.
        if (request.body().size() > 1024) return failure(Status::PayloadTooLarge, QStringLiteral("The request is too large."));
        // A body that reads as a JSON object is answered in JSON with a status, and everything
        // else is treated as the form below. A code that is missing or not a string becomes an
        // empty one, which confirmPairing refuses.
        if (const std::optional<QJsonObject> body = jsonBody(request)) {
            if (const auto refused = confirmPairing(body->value(QStringLiteral("code")).toString())) {
                return withRetryAfter(failure(refused->status, refused->text), refused->retryAfterSeconds);
            }
            return json({{QStringLiteral("paired"), true}});
        }
        if (!fromOwnPage(request)) return failure(Status::Forbidden, QStringLiteral("This form can only be sent from the Pelmar pages."));
        const auto fields = readFields(request.body());
        // The field is compared with one known word and never used as an address itself, so the
        // redirect can lead to these two pages and nowhere else.
        const QString back = fieldValue(fields, u"from") == u"dictation" ? QStringLiteral("/dictation") : QStringLiteral("/pets");
        if (const auto refused = confirmPairing(fieldValue(fields, u"code"))) {
            // A refusal is answered directly, not with a redirect, so that its status and waiting
            // time reach the client. The page holds the form again for another try. mid(1) drops
            // the slash: "/dictation" becomes "dictation", the word the hidden field needs.
            return withRetryAfter(htmlPage(QStringLiteral("Pairing"), pairForm(back.mid(1)) + QStringLiteral("<p><a href=\"%1\">Back</a></p>").arg(back),
                                           QString(), refused->text, refused->status),
                                  refused->retryAfterSeconds);
        }
        return seeOther(back + QStringLiteral("?done=paired"));
    });

    routePetPages();
    routeDictationPage();
    routeChatPage();
}

// The GET handler builds the whole page from the stored records. The change handlers at the end
// each read the pet, check the fields, store a new version and name a notice, and the redirect
// then brings the browser back to the GET handler.
void Server::routePetPages()
{
    m_http.route("/pets", Method::Get, [this](const QHttpServerRequest& request) {
        QString body = pairForm(QStringLiteral("pets"));

        const QList<Device> devices = m_db.pairedDevices();
        body += QStringLiteral("<section><h2>Your desktops</h2>");
        if (devices.isEmpty()) body += QStringLiteral("<p class=muted>No desktop is paired yet.</p>");
        for (const Device& device : devices) {
            // Each desktop gets a form of its own, with its id in a hidden field, so the button
            // needs no script to say which one is meant. All three texts go in with one arg call,
            // so a percent sign in a device name does no harm.
            body += QStringLiteral("<form method=post action=\"/pets/revoke\"><input type=hidden name=deviceId value=\"%1\">%2 "
                                   "<span class=muted>paired %3</span> <button>Disconnect</button></form>")
                        .arg(esc(device.deviceId), esc(device.name),
                             esc(QDateTime::fromMSecsSinceEpoch(device.pairedAtMs, Qt::UTC).toString(QStringLiteral("yyyy-MM-dd HH:mm 'UTC'"))));
        }
        body += QStringLiteral("</section>");

        const std::optional<QJsonObject> pet = m_db.record(QStringLiteral("pet"));
        // With no pet yet, or with a stored avatarConfig that matches none of the looks, the first
        // look is preselected.
        const int look = pet ? lookIndexOf(pet->value(QStringLiteral("avatarConfig")).toObject()).value_or(0) : 0;
        QString looks;
        // The value sent is the position in kPetLooks, and /pets/pet reads it back as an index
        // into the same list.
        for (int i = 0; i < int(kPetLooks.size()); ++i) looks += option(QString::number(i), QLatin1StringView(kPetLooks[std::size_t(i)].label), i == look);
        // The same three inputs serve the form that creates the pet and the one that edits it, and
        // both post to /pets/pet. Without a pet the name is empty and the role starts as "Coding
        // buddy".
        const QString fields = QStringLiteral("<label>Name <input name=name required maxlength=%1 value=\"%2\"></label>"
                                              "<label>Role <input name=role maxlength=%3 value=\"%4\"></label>"
                                              "<label>Look <select name=look>%5</select></label>")
                                   .arg(kNameLimit)
                                   .arg(esc(pet ? pet->value(QStringLiteral("name")).toString() : QString()))
                                   .arg(kRoleLimit)
                                   .arg(esc(pet ? pet->value(QStringLiteral("role")).toString() : QStringLiteral("Coding buddy")), looks);
        // The page ends here without a pet, because everything after this block reads from the pet
        // record.
        if (!pet) {
            body += QStringLiteral("<section><h2>Your pet</h2><p class=muted>No pet is linked to your desktops yet.</p>"
                                   "<form method=post action=\"/pets/pet\">%1<button>Create the pet</button></form></section>")
                        .arg(fields);
            return htmlPage(QStringLiteral("Pets"), body, noticeFor(request), QString());
        }

        const QString pose = pet->value(QStringLiteral("pose")).toString();
        const bool paused = pet->value(QStringLiteral("petStatus")).toString() == u"paused";
        const QString title = pet->value(QStringLiteral("taskTitle")).toString();
        const QString chat = pet->value(QStringLiteral("taskSessionId")).toString();
        body += QStringLiteral("<section><h2>%1</h2><p>%2 · <strong>%3</strong>%4</p>")
                    .arg(esc(pet->value(QStringLiteral("name")).toString()), esc(pet->value(QStringLiteral("role")).toString()), esc(pose),
                         paused ? QStringLiteral(" · paused") : QString());
        body += QStringLiteral("<form method=post action=\"/pets/pet\">%1<button>Save</button></form>").arg(fields);

        QString poses;
        for (const char* known : kPetPoses) poses += option(QLatin1StringView(known), QLatin1StringView(known), pose == QLatin1StringView(known));
        body += QStringLiteral("<form method=post action=\"/pets/pose\"><label>Pose <select name=pose>%1</select></label><button>Set the pose</button></form>").arg(poses);
        // The hidden value is the state wanted, not a request to switch: a paused pet's form sends
        // 0, a running one's sends 1. Sending the same form twice therefore ends in the same
        // state.
        body += QStringLiteral("<form method=post action=\"/pets/pause\"><input type=hidden name=paused value=\"%1\"><button>%2</button></form></section>")
                    .arg(paused ? QStringLiteral("0") : QStringLiteral("1"), paused ? QStringLiteral("Resume the pet") : QStringLiteral("Pause the pet"));

        body += QStringLiteral("<section><h2>Task</h2>");
        // The event buttons are offered when there is a task title. They share the name "event",
        // and a browser sends just the button that was pressed, so one form covers all four.
        if (!title.isEmpty()) {
            body += QStringLiteral("<p>%1 · <a href=\"/s/%2\">Open the chat</a></p><form method=post action=\"/pets/event\">"
                                   "<button name=event value=asking>Ask for approval</button><button name=event value=done>Finish</button>"
                                   "<button name=event value=failed>Hit a snag</button><button name=event value=clear>Clear the task</button></form>")
                        .arg(esc(title), esc(chat));
        }
        body += QStringLiteral("<form method=post action=\"/pets/task\"><label>New task <input name=title required maxlength=%1></label>"
                               "<button>Start the task</button></form></section>")
                    .arg(kTitleLimit);

        // A pet without artwork has no "sprite" object, which reads as an empty one here. Layout 1
        // is then preselected.
        const QJsonObject sprite = pet->value(QStringLiteral("sprite")).toObject();
        const int layout = sprite.value(QStringLiteral("version")).toInt(1);
        // The first argument lands inside a paragraph, so the longer text closes that paragraph
        // itself and opens another one for the image. The revision in the image address makes the
        // browser load a changed sheet instead of one it has kept; the handler for the image does
        // not read it.
        body += QStringLiteral("<section><h2>Artwork</h2><p class=muted>%1</p><form method=post action=\"/pets/artwork\">"
                               "<label>Sheet layout <select name=layout>%2%3</select></label><button name=draw value=1>Draw artwork</button>%4</form>"
                               "<form method=post action=\"/pets/artwork\" enctype=\"multipart/form-data\"><label>Or upload a WebP sheet "
                               "<input type=file name=sheet accept=\"image/webp\" required></label><button>Upload</button></form></section>")
                    .arg(sprite.isEmpty() ? QStringLiteral("No artwork: desktops draw the pet from its look.")
                                          : QStringLiteral("Sheet layout %1, revision %2.</p><p><img src=\"/pets/artwork.webp?rev=%2\" alt=\"The pet's sheet\" width=384>")
                                                .arg(layout)
                                                .arg(esc(sprite.value(QStringLiteral("rev")).toString())),
                         option(QStringLiteral("1"), QStringLiteral("1 (9 rows)"), layout == 1), option(QStringLiteral("2"), QStringLiteral("2 (11 rows)"), layout == 2),
                         sprite.isEmpty() ? QString() : QStringLiteral("<button name=remove value=1>Remove the artwork</button>"));
        body += QStringLiteral("<section><form method=post action=\"/pets/unlink\"><button>Unlink the pet from your desktops</button></form></section>");
        return htmlPage(QStringLiteral("Pets"), body, noticeFor(request), QString());
    });

    // The sheet for the page's own preview; the desktops fetch it through the desktop API.
    m_http.route("/pets/artwork.webp", Method::Get, [this] {
        // The sheet's bytes are stored as a blob of their own. The pet record holds just the
        // layout and the revision under "sprite", so the two have to be written and removed
        // together.
        const std::optional<QByteArray> sheet = m_db.blob(QStringLiteral("sprite"));
        if (!sheet) return failure(Status::NotFound, QStringLiteral("This pet has no artwork."));
        return QHttpServerResponse("image/webp", *sheet);
    });

    // Every change below is a form of the page above.
    auto change = [this](const char* path, auto apply) {
        // Wraps a change in the checks and answers they share. apply is captured by copy, since it
        // has to live on after routePetPages returns. It gets a request that passed the checks and
        // returns either a notice key or an error text.
        m_http.route(path, Method::Post, [this, apply](const QHttpServerRequest& request) {
            if (!fromOwnPage(request)) return failure(Status::Forbidden, QStringLiteral("This form can only be sent from the Pelmar pages."));
            // An uploaded sheet is larger than this limit by nature, so multipart bodies pass here
            // and the artwork handler measures them itself.
            if (request.body().size() > kFormLimit && !request.value("content-type").startsWith("multipart/")) {
                return failure(Status::PayloadTooLarge, QStringLiteral("The request is too large."));
            }
            // Both alternatives are QString, so the index alone tells success from refusal.
            // std::get must be used with an index as well, because asking by type would not
            // compile.
            const std::variant<QString, QString> outcome = apply(request);  // index 0: notice key, 1: error text
            if (outcome.index() == 1) {
                return htmlPage(QStringLiteral("Pets"), QStringLiteral("<p><a href=\"/pets\">Back to your pet</a></p>"), QString(),
                                std::get<1>(outcome), Status::BadRequest);
            }
            return seeOther(QStringLiteral("/pets?done=") + std::get<0>(outcome));
        });
    };
    using Outcome = std::variant<QString, QString>;
    // The index has to be given explicitly, as a plain QString would not say which of the two
    // alternatives is meant. The key must be one that noticeFor knows.
    auto done = [](const char* key) { return Outcome(std::in_place_index<0>, QLatin1StringView(key)); };
    auto refused = [](const QString& why) { return Outcome(std::in_place_index<1>, why); };
    const QString noPet = QStringLiteral("Create a pet first.");

    change("/pets/revoke", [this, done, refused](const QHttpServerRequest& request) {
        const std::optional<Device> device = m_db.deviceById(fieldValue(readFields(request.body()), u"deviceId"));
        // A desktop that was already disconnected is refused like an unknown one, which happens
        // when the button is pressed on a page loaded earlier.
        if (!device || !device->paired || device->revoked) return refused(QStringLiteral("That desktop is not paired."));
        return m_db.markRevoked(device->deviceId) ? done("revoked") : refused(QStringLiteral("The desktop could not be disconnected."));
    });

    change("/pets/pet", [this, done, refused](const QHttpServerRequest& request) {
        const auto fields = readFields(request.body());
        const QString name = fieldValue(fields, u"name").simplified();
        const QString role = fieldValue(fields, u"role").simplified();
        bool isNumber = false;
        // toInt gives 0 for a missing or unreadable number, and 0 is a valid look. The flag keeps
        // such input from quietly choosing the first look.
        const int look = fieldValue(fields, u"look").toInt(&isNumber);
        // The name was simplified before this check, so one made of spaces counts as empty. The
        // browser's required and maxlength are a convenience; this is the check that holds for
        // every request.
        if (name.isEmpty() || name.size() > kNameLimit) return refused(QStringLiteral("Give the pet a name of up to %1 characters.").arg(kNameLimit));
        if (role.size() > kRoleLimit) return refused(QStringLiteral("A role has up to %1 characters.").arg(kRoleLimit));
        if (!isNumber || look < 0 || look >= int(kPetLooks.size())) return refused(QStringLiteral("Pick one of the looks."));
        // newPet builds a complete record from the fields. With no pet stored, that record is
        // saved as it is; otherwise it just lends its name, role and avatarConfig to the stored
        // one.
        const QJsonObject fresh = newPet(name, role, look, nowText());
        QJsonObject pet = m_db.record(QStringLiteral("pet")).value_or(fresh);
        // Copying these three and nothing else keeps the pose, the task and the artwork through an
        // edit. Artwork drawn earlier is therefore not redrawn when the look changes.
        for (const char* key : {"name", "role", "avatarConfig"}) pet.insert(QLatin1StringView(key), fresh.value(QLatin1StringView(key)));
        return storePet(pet) ? done("pet") : refused(QStringLiteral("The pet could not be saved."));
    });

    change("/pets/unlink", [this, done](const QHttpServerRequest&) {
        // The pet and its sheet go together, so a pet created later does not start with the old
        // one's artwork in the store. Chat records are left where they are.
        m_db.removeRecord(QStringLiteral("pet"));
        m_db.removeBlob(QStringLiteral("sprite"));
        return done("unlinked");
    });

    change("/pets/pose", [this, done, refused, noPet](const QHttpServerRequest& request) {
        const std::optional<QJsonObject> pet = m_db.record(QStringLiteral("pet"));
        const QString pose = fieldValue(readFields(request.body()), u"pose");
        if (!pet) return refused(noPet);
        if (!isPetPose(pose)) return refused(QStringLiteral("Pick one of the poses."));
        return storePet(withPose(*pet, pose, nowText())) ? done("pose") : refused(QStringLiteral("The pet could not be saved."));
    });

    change("/pets/pause", [this, done, refused, noPet](const QHttpServerRequest& request) {
        const std::optional<QJsonObject> pet = m_db.record(QStringLiteral("pet"));
        if (!pet) return refused(noPet);
        // Everything except "1" means resume, a missing field included.
        const bool paused = fieldValue(readFields(request.body()), u"paused") == u"1";
        return storePet(withPause(*pet, paused, nowText())) ? done(paused ? "paused" : "resumed") : refused(QStringLiteral("The pet could not be saved."));
    });

    change("/pets/task", [this, done, refused, noPet](const QHttpServerRequest& request) {
        const std::optional<QJsonObject> pet = m_db.record(QStringLiteral("pet"));
        const QString title = fieldValue(readFields(request.body()), u"title").simplified();
        if (!pet) return refused(noPet);
        if (title.isEmpty() || title.size() > kTitleLimit) return refused(QStringLiteral("Give the task a title of up to %1 characters.").arg(kTitleLimit));
        // 16 random bytes become 32 lowercase hex digits, the form isChatId accepts. Changing one
        // means changing the other, or new chats cannot be opened.
        const QString chat = QString::fromLatin1(randomBytes(16).toHex());
        // The chat is written before the pet names it, and it opens with the title as the user's
        // first message. The chat of an earlier task keeps its own key, so it can still be opened
        // by its address.
        m_db.setRecord(QStringLiteral("chat:") + chat, {{QStringLiteral("title"), title}, {QStringLiteral("messages"), QJsonArray{message(QStringLiteral("you"), title)}}});
        return storePet(withTask(*pet, title, chat, nowText())) ? done("task") : refused(QStringLiteral("The pet could not be saved."));
    });

    // The events a desktop reports in its bubble: asking for approval, done, failed.
    change("/pets/event", [this, done, refused, noPet](const QHttpServerRequest& request) {
        const std::optional<QJsonObject> pet = m_db.record(QStringLiteral("pet"));
        const QString event = fieldValue(readFields(request.body()), u"event");
        if (!pet) return refused(noPet);
        // Clearing is handled before the table because it has no pose and says nothing in the
        // chat.
        if (event == u"clear") return storePet(withoutTask(*pet, nowText())) ? done("event") : refused(QStringLiteral("The pet could not be saved."));
        static const QHash<QString, QString> said{{QStringLiteral("asking"), QStringLiteral("May I go ahead? I need your OK.")},
                                                  {QStringLiteral("done"), QStringLiteral("Done! It's ready.")},
                                                  {QStringLiteral("failed"), QStringLiteral("I hit a snag and stopped.")}};
        // The table serves twice: its keys are the events accepted here, and the same word is
        // passed to withPose below. A key added to it must therefore also be a pose.
        if (!said.contains(event)) return refused(QStringLiteral("Pick one of the events."));
        const QString chat = pet->value(QStringLiteral("taskSessionId")).toString();
        // Without a task, or with an id that has the wrong form or no record, the message is left
        // out and the pose is still set.
        if (std::optional<QJsonObject> record = isChatId(chat) ? m_db.record(QStringLiteral("chat:") + chat) : std::nullopt) {
            QJsonArray messages = record->value(QStringLiteral("messages")).toArray();
            messages.append(message(QStringLiteral("pet"), said.value(event)));
            record->insert(QStringLiteral("messages"), messages);
            m_db.setRecord(QStringLiteral("chat:") + chat, *record);
        }
        return storePet(withPose(*pet, event, nowText())) ? done("event") : refused(QStringLiteral("The pet could not be saved."));
    });

    // Artwork: drawn here in the pet's palette, uploaded as a WebP sheet, or removed.
    change("/pets/artwork", [this, done, refused, noPet](const QHttpServerRequest& request) {
        const std::optional<QJsonObject> pet = m_db.record(QStringLiteral("pet"));
        if (!pet) return refused(noPet);
        const QByteArray contentType = request.value("content-type");
        QByteArray sheet;
        int version = 0;
        if (contentType.startsWith("multipart/form-data")) {
            // The body is the file plus boundaries and part headers, so it gets kFormLimit on top
            // of the sheet's own limit. Without that, a sheet of exactly the largest size would be
            // refused.
            if (request.body().size() > kSheetLimit + kFormLimit) return refused(QStringLiteral("The sheet is larger than 8 MiB."));
            const QList<FormPart> parts = readForm(contentType, request.body());
            const FormPart* file = findPart(parts, u"sheet");
            if (!file) return refused(QStringLiteral("Choose a WebP sheet to upload."));
            // The layout is worked out from the uploaded bytes, which is why the upload form does
            // not ask for it. The result is either the layout number or the text to show.
            const std::variant<int, QString> checked = sheetVersion(file->data);
            if (const auto* problem = std::get_if<QString>(&checked)) return refused(*problem);
            sheet = file->data;
            version = std::get<int>(checked);
        } else {
            const auto fields = readFields(request.body());
            // Draw and remove are buttons of one form, so the layout field arrives with both.
            // Removal has to be looked for first, or pressing it would draw a new sheet.
            if (fieldValue(fields, u"remove") == u"1") {
                m_db.removeBlob(QStringLiteral("sprite"));
                return storePet(withSprite(*pet, QString(), 0)) ? done("no-artwork") : refused(QStringLiteral("The pet could not be saved."));
            }
            // Everything but "2" means layout 1, so no other number can reach drawSheet from the
            // form.
            version = fieldValue(fields, u"layout") == u"2" ? 2 : 1;
            // The palette comes from the saved pet, not from the form, so a new look has to be
            // saved before it shows in drawn artwork.
            const PaletteColours colours = paletteColours(pet->value(QStringLiteral("avatarConfig")).toObject().value(QStringLiteral("palette")).toString());
            std::variant<QByteArray, QString> drawn = drawSheet(version, colours);
            if (const auto* problem = std::get_if<QString>(&drawn)) return refused(*problem);
            // Moves the bytes out of the variant rather than copying a whole sheet; drawn is not
            // const for this reason.
            sheet = std::get<QByteArray>(std::move(drawn));
        }
        // The sheet is stored before the pet names its revision. If that fails, the handler
        // returns with the pet untouched, so desktops are not told of a sheet that was never
        // saved.
        if (!m_db.setBlob(QStringLiteral("sprite"), sheet)) return refused(QStringLiteral("The artwork could not be saved."));
        return storePet(withSprite(*pet, sheetRevision(sheet), version)) ? done("artwork") : refused(QStringLiteral("The pet could not be saved."));
    });
}

// The page shows the week's usage and the settings form. Its POST handler is registered directly,
// not through the helper for pet changes, because its errors and its redirect belong to
// /dictation; it therefore repeats the origin and size checks.
void Server::routeDictationPage()
{
    m_http.route("/dictation", Method::Get, [this](const QHttpServerRequest& request) {
        const QJsonObject current = settings();
        const QJsonObject quota = usage();
        const QString style = current.value(QStringLiteral("style")).toString(QStringLiteral("clean"));
        QString styles;
        // The same five names stand in the list of the POST handler below. A style added here
        // alone would be offered and then refused.
        for (const char* known : {"verbatim", "clean", "casual", "formal", "prompt"}) styles += option(QLatin1StringView(known), QLatin1StringView(known), style == QLatin1StringView(known));
        const QString stream = streamOffered();
        // An empty stream name means that live transcription is off. The form needs a word for
        // that choice, so it sends "none".
        QString streams = option(QStringLiteral("none"), QStringLiteral("Off: chunks are uploaded"), stream.isEmpty())
                          + option(QStringLiteral("soniox"), QStringLiteral("Soniox protocol"), stream == u"soniox")
                          + option(QStringLiteral("live"), QStringLiteral("Realtime input protocol"), stream == u"live");
        QString body = pairForm(QStringLiteral("dictation"));
        // The moment for people ("Monday 21 December 2026 at 00:00 UTC"), the exact one for machines.
        const QString resetsAt = quota.value(QStringLiteral("resetsAt")).toString();
        const QDateTime resets = QDateTime::fromString(resetsAt, Qt::ISODateWithMs).toUTC();
        // The English locale keeps day and month names in the page's language whatever the system
        // is set to, and the parts in single quotes are printed as they are. A time that cannot be
        // read is shown just as it was given.
        const QString when = resets.isValid()
                                 ? QLocale(QLocale::English).toString(resets, QStringLiteral("dddd d MMMM yyyy 'at' HH:mm 'UTC'"))
                                 : resetsAt;
        // The numbers go in first with chained calls, which is fine as digits cannot contain a
        // place marker. The two texts then follow in one call.
        body += QStringLiteral("<section><h2>This week</h2><p>%1 of %2 free words used. The count starts again on "
                               "<time datetime=\"%3\">%4</time>.</p></section>")
                    .arg(quota.value(QStringLiteral("wordsUsed")).toInteger())
                    .arg(quota.value(QStringLiteral("wordsLimit")).toInteger())
                    .arg(esc(resetsAt), esc(when));
        // A browser leaves an unticked checkbox out of the form altogether. The handler below
        // reads the missing field as false, so unticking the box does switch the setting off.
        body += QStringLiteral("<section><h2>Settings</h2><form method=post action=\"/dictation/settings\">"
                               "<label>Style <select name=style>%1</select></label>"
                               "<label><input type=checkbox name=voiceSend value=1%2> Say “send it” at the end to press Enter</label>"
                               "<label>Live transcription <select name=stream>%3</select></label><button>Save</button></form></section>")
                    .arg(styles, current.value(QStringLiteral("voiceSend")).toBool() ? QStringLiteral(" checked") : QString(), streams);
        return htmlPage(QStringLiteral("Dictation"), body, noticeFor(request), QString());
    });

    m_http.route("/dictation/settings", Method::Post, [this](const QHttpServerRequest& request) {
        if (!fromOwnPage(request)) return failure(Status::Forbidden, QStringLiteral("This form can only be sent from the Pelmar pages."));
        if (request.body().size() > kFormLimit) return failure(Status::PayloadTooLarge, QStringLiteral("The request is too large."));
        const auto fields = readFields(request.body());
        const QString style = fieldValue(fields, u"style");
        const QString stream = fieldValue(fields, u"stream");
        static const QStringList styles{QStringLiteral("verbatim"), QStringLiteral("clean"), QStringLiteral("casual"), QStringLiteral("formal"), QStringLiteral("prompt")};
        // Both choices are checked before anything is written, so a bad stream cannot leave a new
        // style half saved.
        if (!styles.contains(style) || (stream != u"none" && stream != u"soniox" && stream != u"live")) {
            return htmlPage(QStringLiteral("Dictation"), QStringLiteral("<p><a href=\"/dictation\">Back</a></p>"), QString(),
                            QStringLiteral("Pick one of the styles and one of the live transcription choices."), Status::BadRequest);
        }
        // The stored record keeps every field a desktop sent, also the ones this page does not show.
        QJsonObject stored = m_db.record(QStringLiteral("settings")).value_or(QJsonObject());
        stored.insert(QStringLiteral("style"), style);
        stored.insert(QStringLiteral("voiceSend"), fieldValue(fields, u"voiceSend") == u"1");
        if (!m_db.setRecord(QStringLiteral("settings"), stored)) return failure(Status::InternalServerError, QStringLiteral("The settings could not be saved."));
        // The stream choice is kept apart from the settings record and is set once that record has
        // been saved. A failed save thus leaves the old choice in force.
        setStreamOffered(stream);
        return seeOther(QStringLiteral("/dictation?done=settings"));
    });
}

// Reading and replying share one address, /s/ followed by the chat id. A reply is added to the
// chat record, and the redirect to the same address shows it.
void Server::routeChatPage()
{
    m_http.route("/s/<arg>", Method::Get, [this](const QString& id, const QHttpServerRequest& request) {
        // An id of the wrong form is answered like an unknown chat, without a lookup.
        const std::optional<QJsonObject> chat = isChatId(id) ? m_db.record(QStringLiteral("chat:") + id) : std::nullopt;
        if (!chat) return htmlPage(QStringLiteral("Chat"), QStringLiteral("<p><a href=\"/pets\">Your pet</a></p>"), QString(), QStringLiteral("There is no such chat."), Status::NotFound);
        const std::optional<QJsonObject> pet = m_db.record(QStringLiteral("pet"));
        // Messages store "pet" and not a name, so a renamed pet appears under its new name in old
        // chats too. After unlinking, "Your pet" stands in.
        const QString petName = pet ? pet->value(QStringLiteral("name")).toString() : QStringLiteral("Your pet");
        // The Approve button needs two things: this chat belongs to the pet's current task, and
        // the pet is asking right now. Chats of earlier tasks stay open for replies but do not
        // offer it.
        const bool asking = pet && pet->value(QStringLiteral("taskSessionId")).toString() == id && pet->value(QStringLiteral("pose")).toString() == u"asking";
        QString body = QStringLiteral("<section><h2>%1</h2>").arg(esc(chat->value(QStringLiteral("title")).toString()));
        for (const QJsonValue& item : chat->value(QStringLiteral("messages")).toArray()) {
            const QJsonObject m = item.toObject();
            const bool mine = m.value(QStringLiteral("from")).toString() == u"you";
            // All three texts go in with one arg call, so a message such as "50%2" is shown as
            // typed and not taken for a place to fill.
            body += QStringLiteral("<div class=\"message%1\"><strong>%2</strong> %3</div>")
                        .arg(mine ? QStringLiteral(" me") : QString(), esc(mine ? QStringLiteral("You") : petName), esc(m.value(QStringLiteral("text")).toString()));
        }
        body += QStringLiteral("<form method=post action=\"/s/%1\"><label>Reply <textarea name=message rows=3 cols=60 maxlength=%2></textarea></label>"
                               "<button>Send</button>%3</form></section>")
                    .arg(esc(id))
                    .arg(kMessageLimit)
                    .arg(asking ? QStringLiteral("<button name=approve value=1>Approve</button>") : QString());
        return htmlPage(QStringLiteral("Chat"), body, noticeFor(request), QString());
    });

    m_http.route("/s/<arg>", Method::Post, [this](const QString& id, const QHttpServerRequest& request) {
        if (!fromOwnPage(request)) return failure(Status::Forbidden, QStringLiteral("This form can only be sent from the Pelmar pages."));
        if (request.body().size() > kFormLimit) return failure(Status::PayloadTooLarge, QStringLiteral("The request is too large."));
        std::optional<QJsonObject> chat = isChatId(id) ? m_db.record(QStringLiteral("chat:") + id) : std::nullopt;
        if (!chat) return htmlPage(QStringLiteral("Chat"), QString(), QString(), QStringLiteral("There is no such chat."), Status::NotFound);
        const auto fields = readFields(request.body());
        const QString text = fieldValue(fields, u"message").trimmed();
        const bool approve = fieldValue(fields, u"approve") == u"1";
        // An approval may come without a word, but a text that is too long is refused even then.
        // trimmed() cut white space at both ends and kept the line breaks inside, which a reply
        // may have and a title may not.
        if ((text.isEmpty() && !approve) || text.size() > kMessageLimit) {
            return htmlPage(QStringLiteral("Chat"), QStringLiteral("<p><a href=\"/s/%1\">Back to the chat</a></p>").arg(esc(id)), QString(),
                            QStringLiteral("Write a reply of up to %1 characters.").arg(kMessageLimit), Status::BadRequest);
        }
        QJsonArray messages = chat->value(QStringLiteral("messages")).toArray();
        if (!text.isEmpty()) messages.append(message(QStringLiteral("you"), text));
        const std::optional<QJsonObject> pet = m_db.record(QStringLiteral("pet"));
        // The id is compared with the pet's current task again, because the page with the button
        // may have been loaded before another task was started.
        const bool approved = approve && pet && pet->value(QStringLiteral("taskSessionId")).toString() == id;
        if (approved) {
            // The typed text comes first, then the approval: "Yes, go on" sent with Approve gives
            // two messages, "Yes, go on" and "Approved.". The pose changes from asking to working,
            // which also takes the button off the page.
            messages.append(message(QStringLiteral("you"), QStringLiteral("Approved.")));
            storePet(withPose(*pet, QStringLiteral("working"), nowText()));
        }
        chat->insert(QStringLiteral("messages"), messages);
        if (!m_db.setRecord(QStringLiteral("chat:") + id, *chat)) return failure(Status::InternalServerError, QStringLiteral("The reply could not be saved."));
        // The id has passed isChatId, so it consists of hex digits and can go into the address
        // without escaping.
        return seeOther(QStringLiteral("/s/%1?done=%2").arg(id, approved ? QStringLiteral("approved") : QStringLiteral("reply")));
    });
}

}  // namespace pelmar::service
