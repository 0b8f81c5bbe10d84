-- migrate:up
CREATE TABLE IF NOT EXISTS media_routes (
    id TEXT PRIMARY KEY,
    source_id TEXT NOT NULL,
    destination_id TEXT NOT NULL,
    enabled INTEGER NOT NULL DEFAULT 1 CHECK (enabled IN (0, 1)),
    priority INTEGER NOT NULL DEFAULT 100,
    created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY (source_id) REFERENCES media_sources(id) ON DELETE CASCADE,
    FOREIGN KEY (destination_id) REFERENCES media_destinations(id) ON DELETE CASCADE
);

CREATE INDEX IF NOT EXISTS idx_media_routes_source ON media_routes(source_id);
CREATE INDEX IF NOT EXISTS idx_media_routes_destination ON media_routes(destination_id);
CREATE INDEX IF NOT EXISTS idx_media_routes_priority ON media_routes(priority);
CREATE UNIQUE INDEX IF NOT EXISTS idx_media_routes_unique ON media_routes(source_id, destination_id);

-- migrate:down
DROP INDEX IF EXISTS idx_media_routes_unique;
DROP INDEX IF EXISTS idx_media_routes_priority;
DROP INDEX IF EXISTS idx_media_routes_destination;
DROP INDEX IF EXISTS idx_media_routes_source;
DROP TABLE IF EXISTS media_routes;
