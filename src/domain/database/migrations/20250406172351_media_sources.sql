-- migrate:up
CREATE TABLE IF NOT EXISTS media_sources (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    type TEXT NOT NULL,
    config TEXT NOT NULL DEFAULT '{}',
    created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE INDEX IF NOT EXISTS idx_media_sources_type ON media_sources(type);

-- migrate:down
DROP INDEX IF EXISTS idx_media_sources_type;
DROP TABLE IF EXISTS media_sources;
