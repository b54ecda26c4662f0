#include "updates/service/body_sink.h"

#include "platform/log.h"

namespace velto::updates::service {

bool TextSink::append(std::string_view bytes) noexcept {
    if (bytes.size() > m_limit - m_text.size()) return false;
    try {
        m_text.append(bytes);
    } catch (...) {
        log::debug(log::k_updates, "out of memory while reading an update response");
        m_out_of_memory = true;
        return false;
    }
    return true;
}

std::string TextSink::refusal() const {
    if (m_out_of_memory) return "out of memory";
    return "the response is larger than " + std::to_string(m_limit) + " bytes";
}

}  // namespace velto::updates::service
