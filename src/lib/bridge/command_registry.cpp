/*
 * Fills a map with a placeholder body for each entry of the command table, which answers an error
 * naming the command, so setBody() only replaces existing entries and body() has an answer for
 * each command in the table.
 */
#include "bridge/command_registry.h"

#include <cstdlib>

namespace pelmar {

CommandRegistry::CommandRegistry()
{
    for (const CommandSpec& spec : commandTable()) {
        const QString name = QString::fromUtf8(spec.name.data(), qsizetype(spec.name.size()));
        m_bodies.emplace(std::string(spec.name), [name](const CommandContext&, const DecodedArgs&) -> Result<Json> {
            return Error::text(QStringLiteral("`%1` is not available in this build").arg(name));
        });
    }
}

void CommandRegistry::setBody(std::string_view name, CommandBody body)
{
    auto it = m_bodies.find(std::string(name));
    if (it == m_bodies.end()) std::abort();  // a body for a command that is not in the table
    it->second = std::move(body);
}

const CommandBody& CommandRegistry::body(const CommandSpec& spec) const
{
    // at() throws for a name the table does not hold.
    return m_bodies.at(std::string(spec.name));
}

}  // namespace pelmar
