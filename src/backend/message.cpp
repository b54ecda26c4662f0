#include "backend/message.h"

#include <optional>

#include <nlohmann/json.hpp>

#include "backend/wire.h"
#include "platform/utf8.h"

namespace velto::backend {
namespace {

using Json = nlohmann::json;

// Reads only what the shell acts on: the string values of "ready" and
// "action" directly in the top-level object. No document is built, and
// parsing stops as soon as the nesting gets too deep.
class MemberCollector final : public nlohmann::json_sax<Json> {
public:
    std::optional<std::string> ready;
    std::optional<std::string> action;
    bool top_is_object = false;

    bool null() override { return value(); }
    bool boolean(bool) override { return value(); }
    bool number_integer(number_integer_t) override { return value(); }
    bool number_unsigned(number_unsigned_t) override { return value(); }
    bool number_float(number_float_t, const string_t&) override { return value(); }
    bool binary(binary_t&) override { return value(); }

    bool string(string_t& text) override {
        if (m_depth == 1 && m_member != nullptr) *m_member = std::move(text);
        return value();
    }

    bool start_object(std::size_t) override {
        if (m_depth == 0) top_is_object = true;
        return open();
    }
    bool key(string_t& name) override {
        if (m_depth == 1) {
            // A repeated key replaces the earlier value, so forget it here.
            m_member = name == k_ready_member    ? &ready
                       : name == k_action_member ? &action
                                                 : nullptr;
            if (m_member != nullptr) m_member->reset();
        }
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(); }
    bool end_array() override { return close(); }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

private:
    bool value() {
        if (m_depth == 1) m_member = nullptr;
        return true;
    }
    bool open() {
        value();
        return ++m_depth <= k_max_nesting;
    }
    bool close() {
        --m_depth;
        return true;
    }

    std::size_t m_depth = 0;
    std::optional<std::string>* m_member = nullptr;
};

}  // namespace

Message parse_message(std::string_view line) noexcept {
    // The JSON library skips a leading byte order mark; a line may not
    // carry one.
    if (line.starts_with("\xEF\xBB\xBF") || !is_valid_utf8(line)) return {};
    // A raw NUL is never part of a JSON text, but the parser would stop
    // reading at it and accept what came before.
    if (line.find('\0') != std::string_view::npos) return {};
    MemberCollector members;
    try {
        if (!Json::sax_parse(line, &members, Json::input_format_t::json, true)) return {};
    } catch (...) {
        return {};
    }
    if (!members.top_is_object) return {};
    if (members.ready) return {MessageKind::Ready, std::move(*members.ready)};
    if (members.action == k_check_update_action) return {MessageKind::CheckUpdate, {}};
    return {};
}

}  // namespace velto::backend
