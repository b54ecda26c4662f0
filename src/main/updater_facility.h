// The updater facility: sets up the updater component from the built-in
// configuration when signed updates are built in, and holds the exit until
// an install under way has finished.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "config/builtin_context.h"
#include "platform/shell/facility.h"
#include "updates/program_path.h"

namespace velto {

class UpdaterFacility final : public shell::Facility {
public:
    // Without a program path (it could not be resolved) an install has
    // nothing to replace, so the component is not set up.
    UpdaterFacility(std::shared_ptr<const config::BuiltinContext> context,
                    std::optional<updates::ProgramPath> program)
        : m_context(std::move(context)), m_program(std::move(program)) {}

    [[nodiscard]] std::string_view name() const override { return "updater"; }
    [[nodiscard]] Result<void> init(const AppHandle& app) override;
    void on_run_event(const AppHandle& app, const shell::RunEvent& event) override;

private:
    std::shared_ptr<const config::BuiltinContext> m_context;
    std::optional<updates::ProgramPath> m_program;
};

}  // namespace velto
