-- The consumption table as the host's other component makes it. The job
-- reads and writes rows by column name; ndvr stands sixth all the same.
CREATE TABLE IF NOT EXISTS trafficConsumption (
    id        INTEGER PRIMARY KEY,
    feed_name TEXT    NOT NULL,
    user_id   TEXT    NOT NULL,
    date      TEXT    NOT NULL,
    hls       REAL    NOT NULL DEFAULT 0.0,
    ndvr      REAL    NOT NULL DEFAULT 0.0,
    ws        REAL    NOT NULL DEFAULT 0.0
);

-- Every run looks up one row per (feed, user, day). Without this index each
-- lookup scans the whole table. Not unique: two matching rows are allowed.
CREATE INDEX IF NOT EXISTS trafficConsumption_feed_user_date
    ON trafficConsumption (feed_name, user_id, date);
