-- A pause asked for while a job runs is taken up by its worker.
ALTER TABLE jobs
    ADD COLUMN pause_requested boolean NOT NULL DEFAULT false,
    ADD CONSTRAINT jobs_pause_request_state CHECK (pause_requested = false OR state = 'running');
