-- migrate:up
CREATE TABLE IF NOT EXISTS media_destinations (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    type TEXT NOT NULL,
    config TEXT NOT NULL DEFAULT '{}',
    created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE INDEX IF NOT EXISTS idx_media_destinations_type ON media_destinations(type);

-- migrate:down
DROP INDEX IF EXISTS idx_media_destinations_type;
DROP TABLE IF EXISTS media_destinations;
