/*
 * Gathers a response body in memory up to a limit, and remembers whether a refused piece was too
 * large or memory ran out.
 */
#include "updates/service/body_sink.h"

#include "platform/log.h"
#include "updates/service/errors.h"

namespace velto::updates::service {

bool TextSink::append(std::string_view bytes) noexcept {
    // The text never grows past the limit, so this subtraction cannot wrap, whereas adding the two
    // sizes could.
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

Error TextSink::refusal() const {
    if (m_out_of_memory) return make_error(UpdateServiceError::TooLarge, "out of memory");
    return make_error(UpdateServiceError::TooLarge,
                      "the response is larger than " + std::to_string(m_limit) + " bytes");
}

}  // namespace velto::updates::service
