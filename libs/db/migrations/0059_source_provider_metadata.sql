-- The storage provider of each source, with its settings. Settings never hold
-- secrets: those live in the credential store under credential_ref.

-- True when a settings value holds anything that looks like a secret: a key
-- that names one, or a string shaped like a bearer token, an AI service key, a
-- code-hosting personal token, a cloud access-key id or a PEM private key.
CREATE OR REPLACE FUNCTION zevir_provider_config_has_secret(payload jsonb) RETURNS boolean
LANGUAGE plpgsql IMMUTABLE AS $$
DECLARE
    member record;
    element jsonb;
BEGIN
    CASE jsonb_typeof(payload)
    WHEN 'object' THEN
        FOR member IN SELECT key, value FROM jsonb_each(payload) LOOP
            IF lower(member.key) ~ '(secret|token|password|passwd|api[_-]?key|access[_-]?key|private[_-]?key|refresh[_-]?token|client[_-]?secret|authorization|credential)' THEN
                RETURN true;
            END IF;
            IF zevir_provider_config_has_secret(member.value) THEN
                RETURN true;
            END IF;
        END LOOP;
        RETURN false;
    WHEN 'array' THEN
        FOR element IN SELECT value FROM jsonb_array_elements(payload) LOOP
            IF zevir_provider_config_has_secret(element) THEN
                RETURN true;
            END IF;
        END LOOP;
        RETURN false;
    WHEN 'string' THEN
        RETURN (payload #>> '{}') ~* '(^|[^a-z])(bearer[[:space:]]|sk-[a-z0-9]|gh[pousr]_[a-z0-9]|akia[a-z0-9]{12,}|-----begin ([a-z0-9]+ )*private key-----)';
    ELSE
        RETURN false;
    END CASE;
END;
$$;

-- True when any key, at any depth, is not one of the known provider settings.
CREATE OR REPLACE FUNCTION zevir_provider_config_has_unknown_key(payload jsonb) RETURNS boolean
LANGUAGE plpgsql IMMUTABLE AS $$
DECLARE
    member record;
    element jsonb;
BEGIN
    CASE jsonb_typeof(payload)
    WHEN 'object' THEN
        FOR member IN SELECT key, value FROM jsonb_each(payload) LOOP
            IF member.key NOT IN ('type', 'volume_id', 'endpoint', 'bucket', 'region', 'prefix', 'root',
                                  'host', 'port', 'known_hosts_mode', 'drive_id', 'root_id',
                                  'root_namespace_id', 'path', 'item_id') THEN
                RETURN true;
            END IF;
            IF zevir_provider_config_has_unknown_key(member.value) THEN
                RETURN true;
            END IF;
        END LOOP;
        RETURN false;
    WHEN 'array' THEN
        FOR element IN SELECT value FROM jsonb_array_elements(payload) LOOP
            IF zevir_provider_config_has_unknown_key(element) THEN
                RETURN true;
            END IF;
        END LOOP;
        RETURN false;
    ELSE
        RETURN false;
    END CASE;
END;
$$;

ALTER TABLE managed_libraries
    ADD COLUMN provider_kind text NOT NULL DEFAULT 'filesystem',
    ADD COLUMN provider_config jsonb NOT NULL DEFAULT '{"type":"filesystem"}'::jsonb,
    ADD COLUMN credential_ref text,
    ADD CONSTRAINT managed_libraries_provider_kind_check CHECK (
        provider_kind IN ('filesystem', 's3-compatible', 'webdav', 'sftp', 'gdrive', 'dropbox', 'onedrive')),
    ADD CONSTRAINT managed_libraries_provider_config_object_check CHECK (jsonb_typeof(provider_config) = 'object'),
    ADD CONSTRAINT managed_libraries_provider_config_secret_check CHECK (
        NOT zevir_provider_config_has_secret(provider_config)),
    ADD CONSTRAINT managed_libraries_provider_config_keys_check CHECK (
        NOT zevir_provider_config_has_unknown_key(provider_config)),
    ADD CONSTRAINT managed_libraries_credential_ref_check CHECK (
        credential_ref IS NULL
        OR (btrim(credential_ref) = credential_ref
            AND octet_length(credential_ref) BETWEEN 1 AND 256
            AND credential_ref !~ '[[:space:]]'
            AND lower(credential_ref) !~ '(token|secret|password|passwd|api[_-]?key|private[_-]?key|bearer)'));

CREATE INDEX managed_libraries_space_provider_idx ON managed_libraries (space_id, provider_kind, created_at);
