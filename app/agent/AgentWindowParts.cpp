/*
 * Applies one fixed set of view settings to a table its caller owns, keeping no state, so a
 * repeated call changes nothing.
 */
#include "app/agent/AgentWindowParts.h"

#include <QHeaderView>
#include <QTableWidget>

namespace ombrix::app {

void prepareAgentTable(QTableWidget& table) {
    table.setAlternatingRowColors(true);
    table.setSelectionBehavior(QAbstractItemView::SelectRows);
    table.setSelectionMode(QAbstractItemView::SingleSelection);
    table.setEditTriggers(QAbstractItemView::NoEditTriggers);
    table.verticalHeader()->hide();
    // Wrapping has to be off for an overlong cell to be elided and not broken over lines.
    table.setWordWrap(false);
    table.setTextElideMode(Qt::ElideRight);
    table.setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    table.setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
}

}  // namespace ombrix::app
