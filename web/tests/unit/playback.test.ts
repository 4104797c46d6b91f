import { describe, expect, it } from 'vitest';
import { playbackCopyUrl, playsDirectly, requestPlaybackCopy } from '../../src/lib/playback';
import { createBridgeTransport } from '../../src/lib/transport';

const ID = '0b7c1d2e-1111-4222-8333-444455556666';

// The desktop as the page sees it: its bridge module answering commands, with
// or without the loopback video listener.
function desktop(answer: (cmd: string, args: Record<string, unknown>) => unknown, listener = true) {
  const sent: string[] = [];
  const ambrisa = {
    invoke: async (cmd: string, args: Record<string, unknown>) => {
      sent.push(cmd);
      return answer(cmd, args);
    },
    ...(listener ? { videoUrl: (route: string, id: string) => `http://127.0.0.1:9/${route}/${id}?token=t` } : {}),
  };
  return { transport: createBridgeTransport(Object.assign(new EventTarget(), { ambrisa })), sent };
}

describe('video playback', () => {
  it.each([
    ['the copy of this video, through the video listener', `ambrisa://derived/${ID}`, true, `http://127.0.0.1:9/derived/${ID}?token=t`],
    ['the copy of this video, from the page\'s own scheme', `ambrisa://derived/${ID}`, false, `derived/${ID}`],
    ['an escaped id', `ambrisa://derived/${encodeURIComponent(ID)}`, true, `http://127.0.0.1:9/derived/${ID}?token=t`],
    ['another video\'s copy', 'ambrisa://derived/ffffffff-1111-4222-8333-444455556666', true, null],
    ['an original instead of a copy', `ambrisa://original/${ID}`, true, null],
    ['a path past the copy', `ambrisa://derived/${ID}/../x`, true, null],
    ['a broken escape', 'ambrisa://derived/%E0%A4%A', true, null],
    ['no address', null, true, null],
  ])('the answer naming %s', (_, answer, listener, want) => {
    const { transport } = desktop(() => null, listener);
    if (want === null) expect(() => playbackCopyUrl(transport, ID, answer)).toThrow(/not a playback copy of this video/);
    else expect(playbackCopyUrl(transport, ID, answer)).toBe(want);
  });

  it.each([
    ['direct play', { direct: true, reason: 'native_first_attempt' }, true],
    ['the copy first', { direct: false, reason: 'unsupported_codec' }, false],
    ['no decision', null, true],
  ])('the decision %s', async (_, decision, want) => {
    const { transport, sent } = desktop(() => decision);
    expect(await playsDirectly(transport, ID)).toBe(want);
    expect(sent).toEqual(['video_playback_decision']);
  });

  it('plays the original when the back end cannot decide', async () => {
    const { transport } = desktop(() => Promise.reject(new Error('unsupported operation: video_playback_decision')));
    expect(await playsDirectly(transport, ID)).toBe(true);
  });

  it('asks for the copy of the one video and plays its address', async () => {
    const asked: unknown[] = [];
    const { transport } = desktop((cmd, args) => {
      asked.push([cmd, args]);
      return `ambrisa://derived/${ID}`;
    });
    expect(await requestPlaybackCopy(transport, ID)).toEqual({ ok: true, url: `http://127.0.0.1:9/derived/${ID}?token=t` });
    expect(asked).toEqual([['transcode_video_for_playback', { assetId: ID }]]);
  });

  it.each([
    ['the back end\'s refusal', () => Promise.reject(new Error('original changed before conversion; rescan it first')), 'original changed before conversion; rescan it first'],
    ['a wrong address', () => 'ambrisa://derived/other', 'not a playback copy of this video'],
  ])('a failed conversion carries %s', async (_, answer, text) => {
    const { transport } = desktop(answer);
    const out = await requestPlaybackCopy(transport, ID);
    expect(out.ok).toBe(false);
    expect(!out.ok && out.message).toContain(text);
  });
});
