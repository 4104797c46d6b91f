-- Each people revision of a space is claimed by at most one correction.
ALTER TABLE person_corrections
    ADD CONSTRAINT person_corrections_space_revision_unique UNIQUE (space_id, result_authority_revision);
