/*
 * Binds the dictation commands to the objects that do the work, and gives the host the hooks that
 * build, start and stop them. registerCommands creates the objects in the order of their
 * dependencies and registers bodies that keep references to them; the other hooks use the same
 * objects, so it has to run first. A command body passes its arguments to the service behind it
 * and turns the answer into JSON or an error. The hotkey service's typing marks are shared by the
 * foreground and paste commands.
 */
#include "dictation_module.h"
#include "core/url_policy.h"

#include "audio/audio_capture.h"
#include "bridge/command_registry.h"
#include "bridge/event_hub.h"
#include "bridge/frames_channel.h"
#include "clipboard/clipboard.h"
#include "desktop_services.h"
#include "host/host_services.h"
#include "hotkey/hotkey_service.h"

namespace pelmar::dictation {

// Defined here, where the types that the header only declares are complete, because unique_ptr
// needs them to delete its objects. Members die in reverse order of declaration, so m_lock, whose
// callback uses m_hotkey, goes first.
DictationModule::DictationModule() = default;
DictationModule::~DictationModule() = default;

void registerAudioCommands(CommandRegistry& commands, AudioCapture& audio)
{
    commands.setBody("dictation_start_audio", [&audio](const CommandContext& context, const DecodedArgs& args) {
        // The channel is copied into the frame callback, which must not depend on the context of a
        // command that has already returned. The command needs a context that carries a frames
        // channel.
        FramesChannel channel = *context.frames;
        return audio.start(args.optionalText("device"), [channel](const FrameAssembler::Frame& frame) {
            // QByteArray copies the bytes, so the message does not refer to the frame's own
            // buffer.
            channel.send(QByteArray(reinterpret_cast<const char*>(frame.data()), qsizetype(frame.size())));
        });
    });
    commands.setBody("dictation_stop_audio", [&audio](const CommandContext&, const DecodedArgs&) -> Result<Json> {
        audio.stop();
        return QJsonValue(QJsonValue::Null);
    });
    commands.setBody("dictation_list_devices", [&audio](const CommandContext&, const DecodedArgs&) -> Result<Json> {
        return audio.listDevices();
    });
}

namespace {

// The portable core's texts are UTF-8, its JSON ready-made text.
Json jsonText(const std::string& text) { return Json::raw(QString::fromStdString(text)); }
Error errorOf(const std::string& text) { return Error::text(QString::fromStdString(text)); }

}  // namespace

void registerDesktopCommands(CommandRegistry& commands, DesktopServices& desktop, Clipboard& clipboard, const TypingMarks& typing)
{
    commands.setBody("dictation_foreground_app", [&desktop, &typing](const CommandContext&, const DecodedArgs&) -> Result<Json> {
        ForegroundApp app = desktop.input->foregroundApp();
        app.window = desktop.input->foregroundWindow();
        app.typed = typing.count();
        const TypingMark last = typing.last();
        // A mark other than Break or Text gives an empty string, which toJson then leaves out.
        app.lastTyped = last == TypingMark::Break ? "break" : last == TypingMark::Text ? "text" : "";
        return jsonText(app.toJson());
    });
    commands.setBody("dictation_pill_target", [&desktop](const CommandContext&, const DecodedArgs&) -> Result<Json> {
        const std::optional<PillTarget> target = desktop.pillTarget();
        // No target is an ordinary answer, sent as null and not as an error.
        if (!target) return QJsonValue(QJsonValue::Null);
        return jsonText(target->toJson());
    });
    commands.setBody("dictation_paste", [&clipboard, &typing](const CommandContext&, const DecodedArgs& args) -> Result<Json> {
        const TextResult<PasteResult> result = clipboard.paste(args.text("text").toStdString());
        if (!result) return errorOf(result.error());
        PasteResult pasted = result.value();
        // Read after the paste has returned, from the counter that dictation_foreground_app also
        // reports, so the page can compare the two numbers.
        pasted.typed = typing.count();
        return jsonText(pasted.toJson());
    });
    commands.setBody("dictation_read_selection", [&clipboard](const CommandContext&, const DecodedArgs&) -> Result<Json> {
        const TextResult<std::string> selection = clipboard.readSelection();
        if (!selection) return errorOf(selection.error());
        return QJsonValue(QString::fromStdString(selection.value()));
    });
    commands.setBody("dictation_press_enter", [&clipboard](const CommandContext&, const DecodedArgs& args) -> Result<Json> {
        // What pressEnter returns goes to the page as the value; this body has no error path.
        return QJsonValue(clipboard.pressEnter(args.integer("window")));
    });
    commands.setBody("dictation_copy_text", [&clipboard](const CommandContext&, const DecodedArgs& args) -> Result<Json> {
        const TextStatus copied = clipboard.copyText(args.text("text").toStdString());
        if (!copied) return errorOf(copied.error());
        return QJsonValue(QJsonValue::Null);
    });
}

HostModules DictationModule::hostModules()
{
    HostModules modules;
    modules.registerCommands = [this](CommandRegistry& commands, HostServices& services) {
        // The hotkey service comes first: the desktop services take its list of injected keys, and
        // the desktop commands its typing marks.
        m_hotkey = std::make_unique<HotkeyService>(services, createKeyboardHook);
        m_hotkey->registerCommands(commands);
        // The pages hear of it too: the pet's motions wait while nobody can see them.
        m_lock = SessionLockWatch::create([this, events = services.events](bool locked) {
            m_hotkey->flags().sessionLocked = locked;
            (void)events->emitAll(QString(host_events::kSessionLocked), QJsonValue(locked));
        });
        m_audio = std::make_unique<AudioCapture>(createAudioHost(), services.state->capture);
        registerAudioCommands(commands, *m_audio);
        m_desktop = std::make_unique<DesktopServices>(createDesktopServices(m_hotkey->injectedKeys()));
        // Built on the clipboard access and the input that m_desktop owns, so m_desktop has to
        // exist by now.
        m_clipboard = std::make_unique<Clipboard>(*m_desktop->clipboard, *m_desktop->input, m_desktop->keyPolicy);
        registerDesktopCommands(commands, *m_desktop, *m_clipboard, m_hotkey->typingMarks());
    };
    modules.setDictationEnabled = [this](bool enabled) { m_hotkey->setDictationEnabled(enabled); };
    modules.startThreads = [this](HostServices&) {
        // The clipboard helper first; without it the clipboard commands fail, nothing more.
        (void)m_desktop->startClipboardHelper();
        // The helper's result is dropped above, so the hotkey threads alone decide whether the
        // start succeeded.
        return m_hotkey->startThreads();
    };
    modules.shutdown = [this] {
        // The lock watch goes first, because its callback writes to the flags of m_hotkey. The
        // hotkey service is only stopped here and stays in memory until the module is destroyed.
        m_lock.reset();
        m_hotkey->stop();
        m_desktop->stopClipboardHelper();
        m_audio.reset();  // stops a running capture and joins its thread
    };
    return modules;
}

}  // namespace pelmar::dictation
