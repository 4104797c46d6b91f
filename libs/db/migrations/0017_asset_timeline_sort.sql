-- Timelines sort by capture time when it is known, else by import time.
ALTER TABLE assets ADD COLUMN timeline_at timestamptz NOT NULL DEFAULT now();

UPDATE assets a
SET timeline_at = COALESCE(m.captured_at, a.imported_at)
FROM asset_metadata m
WHERE m.asset_id = a.asset_id;

DROP INDEX IF EXISTS assets_timeline_visible_idx;

CREATE INDEX assets_timeline_visible_idx ON assets (space_id, timeline_at DESC, asset_id DESC)
    WHERE trashed_at IS NULL AND is_archived = false;

CREATE INDEX assets_favorites_visible_idx ON assets (space_id, timeline_at DESC, asset_id DESC)
    WHERE trashed_at IS NULL AND is_archived = false AND is_favorite = true;

CREATE INDEX assets_archive_visible_idx ON assets (space_id, timeline_at DESC, asset_id DESC)
    WHERE trashed_at IS NULL AND is_archived = true;

CREATE INDEX assets_trash_visible_idx ON assets (space_id, timeline_at DESC, asset_id DESC)
    WHERE trashed_at IS NOT NULL;
