-- How a phone was invited: by QR offer or through the account service. Rows
-- paired before this change are not guessed to be either.
ALTER TABLE paired_devices
    ADD COLUMN pairing_source text,
    ADD COLUMN account_device_id text,
    ADD COLUMN account_device_epoch integer,
    ADD COLUMN account_host_device_id text,
    ADD COLUMN account_host_device_epoch integer;

UPDATE paired_devices SET pairing_source = 'legacy_unknown';

ALTER TABLE paired_devices
    ALTER COLUMN pairing_source SET NOT NULL,
    ALTER COLUMN pairing_source SET DEFAULT 'qr',
    ADD CONSTRAINT paired_devices_pairing_provenance CHECK (
        (pairing_source IN ('qr', 'legacy_unknown')
            AND account_device_id IS NULL AND account_device_epoch IS NULL
            AND account_host_device_id IS NULL AND account_host_device_epoch IS NULL)
        OR (pairing_source = 'pelinor_account'
            AND account_device_id IS NOT NULL
            AND btrim(account_device_id) <> '' AND octet_length(account_device_id) <= 200
            AND account_host_device_id IS NOT NULL
            AND btrim(account_host_device_id) <> '' AND octet_length(account_host_device_id) <= 200
            AND account_device_epoch IS NOT NULL AND account_device_epoch > 0
            AND account_host_device_epoch IS NOT NULL AND account_host_device_epoch > 0));

CREATE INDEX paired_devices_account_pair_idx
    ON paired_devices (space_id, account_device_id, account_device_epoch)
    WHERE pairing_source = 'pelinor_account' AND revoked_at IS NULL;

ALTER TABLE mobile_pairing_sessions
    ADD COLUMN pairing_source text,
    ADD COLUMN account_device_id text,
    ADD COLUMN account_device_epoch integer,
    ADD COLUMN account_host_device_id text,
    ADD COLUMN account_host_device_epoch integer;

UPDATE mobile_pairing_sessions SET pairing_source = 'legacy_unknown';

ALTER TABLE mobile_pairing_sessions
    ALTER COLUMN pairing_source SET NOT NULL,
    ALTER COLUMN pairing_source SET DEFAULT 'qr',
    ADD CONSTRAINT mobile_pairing_sessions_pairing_provenance CHECK (
        (pairing_source IN ('qr', 'legacy_unknown')
            AND account_device_id IS NULL AND account_device_epoch IS NULL
            AND account_host_device_id IS NULL AND account_host_device_epoch IS NULL)
        OR (pairing_source = 'pelinor_account'
            AND account_device_id IS NOT NULL
            AND btrim(account_device_id) <> '' AND octet_length(account_device_id) <= 200
            AND account_host_device_id IS NOT NULL
            AND btrim(account_host_device_id) <> '' AND octet_length(account_host_device_id) <= 200
            AND account_device_epoch IS NOT NULL AND account_device_epoch > 0
            AND account_host_device_epoch IS NOT NULL AND account_host_device_epoch > 0));

CREATE INDEX mobile_pairing_sessions_account_binding_idx
    ON mobile_pairing_sessions (space_id, account_device_id, account_device_epoch)
    WHERE pairing_source = 'pelinor_account' AND cancelled_at IS NULL;
