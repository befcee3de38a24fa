#include "sorvanel/storage/storage.hpp"

namespace sorvanel::storage {

// Plain CREATE statements without IF NOT EXISTS: a script that meets a table
// it expected to create has found a file whose version was tampered with, and
// failing is better than carrying on over an unknown schema.
const std::array<std::string_view, SCHEMA_VERSION> MIGRATIONS{
    // 1: conversations, their messages and the settings row.
    R"sql(
CREATE TABLE conversations (
    id TEXT PRIMARY KEY,
    title TEXT NOT NULL,
    model_id TEXT,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE TABLE messages (
    id TEXT PRIMARY KEY,
    conversation_id TEXT NOT NULL REFERENCES conversations(id) ON DELETE CASCADE,
    seq INTEGER NOT NULL,
    role TEXT NOT NULL CHECK (role IN ('system', 'user', 'assistant')),
    content TEXT NOT NULL,
    error_code TEXT,
    created_at INTEGER NOT NULL,
    UNIQUE (conversation_id, seq)
);
CREATE INDEX idx_messages_conversation ON messages(conversation_id, seq);
CREATE INDEX idx_conversations_updated ON conversations(updated_at DESC);
CREATE TABLE settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
)sql",
    // 2: the plug-ins' key-value data.
    R"sql(
CREATE TABLE plugin_storage (
    plugin_id TEXT NOT NULL,
    key TEXT NOT NULL,
    value TEXT NOT NULL,
    updated_at INTEGER NOT NULL,
    PRIMARY KEY (plugin_id, key)
);
)sql",
    // 3: the folders granted to the file agent.
    R"sql(
CREATE TABLE agent_grants (
    id TEXT PRIMARY KEY,
    path TEXT NOT NULL UNIQUE,
    label TEXT NOT NULL,
    enabled INTEGER NOT NULL DEFAULT 1,
    created_at INTEGER NOT NULL
);
)sql",
    // 4: a trigram index over the messages' text, so a search reads only the
    // messages that can hold the searched text. It keeps no copy of the text
    // (the messages table is its content) and the triggers keep it in step
    // with every insert, delete (the cascade from a conversation included)
    // and change of a message, whichever build writes them. The messages that
    // exist already are indexed by `fill_search_index`.
    R"sql(
CREATE VIRTUAL TABLE messages_search USING fts5(
    content, content='messages', content_rowid='rowid', tokenize='trigram'
);
CREATE TRIGGER messages_search_insert AFTER INSERT ON messages BEGIN
    INSERT INTO messages_search (rowid, content) VALUES (new.rowid, new.content);
END;
CREATE TRIGGER messages_search_delete AFTER DELETE ON messages BEGIN
    INSERT INTO messages_search (messages_search, rowid, content)
        VALUES ('delete', old.rowid, old.content);
END;
CREATE TRIGGER messages_search_update AFTER UPDATE OF content ON messages BEGIN
    INSERT INTO messages_search (messages_search, rowid, content)
        VALUES ('delete', old.rowid, old.content);
    INSERT INTO messages_search (rowid, content) VALUES (new.rowid, new.content);
END;
)sql",
};

}  // namespace sorvanel::storage
