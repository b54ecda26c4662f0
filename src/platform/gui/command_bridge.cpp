/*
 * Answers messages that a page posts to the bridge with an error reply and runs no command.
 * install_command_bridge adds the flag script and connects on_message, which takes the name out
 * with command_name and rejects the call with the text from command_refusal. Nothing is kept
 * between messages, so the callback gets no user data.
 */
#include "platform/gui/command_bridge.h"

#include <string>

#include "platform/log.h"

namespace velto::gui {

namespace {

constexpr std::string_view k_facility_prefix = "plugin:";

// Defined before any page script runs and neither writable nor
// configurable, so a page cannot fake or hide it.
constexpr const char* k_flag_script =
    "Object.defineProperty(window, 'veltoDesktop', "
    "{value: true, writable: false, configurable: false, enumerable: false});";

// The bar is searched for after the prefix: "plugin:fs|read" counts, "plugin:fs" does not. Either
// part may be empty, so "plugin:|" counts too.
bool names_facility(std::string_view command) {
    if (command.substr(0, k_facility_prefix.size()) != k_facility_prefix) return false;
    return command.find('|', k_facility_prefix.size()) != std::string_view::npos;
}

// The command name of a message, or nothing when the message carries none.
bool command_name(JSCValue* message, std::string& name) {
    if (message == nullptr || !jsc_value_is_object(message)) return false;
    g_autoptr(JSCValue) cmd = jsc_value_object_get_property(message, "cmd");
    // The type is checked first because jsc_value_to_string converts other values as well: a cmd
    // of 5 would pass as the name "5".
    if (cmd == nullptr || !jsc_value_is_string(cmd)) return false;
    g_autofree char* text = jsc_value_to_string(cmd);
    if (text == nullptr) return false;
    name = text;
    return true;
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                    gpointer) noexcept {
    // An exception leaving this noexcept callback would end the process, so it becomes a rejection
    // instead.
    try {
        std::string name;
        if (!command_name(message, name)) {
            webkit_script_message_reply_return_error_message(reply, "Invalid command message");
            return TRUE;
        }
        const std::string refusal = command_refusal(name);
        log::debug(log::k_platform, refusal);
        webkit_script_message_reply_return_error_message(reply, refusal.c_str());
    } catch (...) {
        log::warning(log::k_platform, "a page's command could not be answered");
        webkit_script_message_reply_return_error_message(reply, "Command failed");
    }
    return TRUE;
}

}  // namespace

std::string command_refusal(std::string_view command) {
    std::string text = "Command ";
    text += command;
    text += names_facility(command) ? " not allowed by ACL" : " not found";
    return text;
}

void install_command_bridge(WebKitUserContentManager* manager) {
    g_autoptr(WebKitUserScript) flag =
        webkit_user_script_new(k_flag_script, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, flag);
    const std::string signal =
        std::string("script-message-with-reply-received::") + k_bridge_handler;
    // The signal's detail limits on_message to this handler's messages. Connecting before
    // registering means no message can arrive while nothing listens.
    g_signal_connect(manager, signal.c_str(), G_CALLBACK(on_message), nullptr);
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(
            manager, k_bridge_handler, nullptr)) {
        log::warning(log::k_platform, "the command bridge could not be registered");
    }
}

}  // namespace velto::gui
