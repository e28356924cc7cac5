import { afterEach, describe, expect, it } from "vitest";
import {
  categoryByExtension,
  fileCategory,
  formatBytes,
  formatDate,
  formatDateTime,
  localDay,
  formatSpeed,
  formatTimeLeft,
  isVideoLink,
  isWebLink,
  setTimeZone,
  shownTimeZone,
  stateLabels,
  toNumber,
  videoSiteDomains,
} from "../src/format";

describe("toNumber", () => {
  it.each([
    [null, null],
    [undefined, null],
    ["", 0],
    ["2500", 2500],
    [" 12 ", 12],
    [7, 7],
    ["abc", null],
    ["1e400", null],
    [Number.POSITIVE_INFINITY, null],
    [Number.NaN, null],
    // The largest 64-bit count: the nearest number a page can hold, not an exact one.
    ["18446744073709551615", 18446744073709551616],
  ])("%j gives %j", (value, expected) => {
    expect(toNumber(value)).toBe(expected);
  });
});

describe("formatBytes and formatSpeed", () => {
  it.each([
    [null, "—"],
    [0, "0 B"],
    [999, "999 B"],
    [1000, "1.0 KB"],
    [1450, "1.5 KB"],
    [99_949, "99.9 KB"],
    [99_950, "100.0 KB"],
    [999_999, "1000 KB"],
    [1_500_000, "1.5 MB"],
    [123_456_789, "123 MB"],
    [1e12, "1.0 TB"],
    [1e15, "1000 TB"],
    [1e18, "1000000 TB"],
    [Number.NaN, "—"],
  ])("formatBytes(%j) is %s", (bytes, text) => {
    expect(formatBytes(bytes)).toBe(text);
  });

  it.each([
    [null, "—"],
    [0, "—"],
    [0.5, "—"],
    [1, "1 B/s"],
    [1_500_000, "1.5 MB/s"],
    [Number.NaN, "—"],
  ])("formatSpeed(%j) is %s", (speed, text) => {
    expect(formatSpeed(speed)).toBe(text);
  });
});

describe("formatTimeLeft", () => {
  it.each([
    [null, "—"],
    [-1, "—"],
    [Number.POSITIVE_INFINITY, "—"],
    [Number.NaN, "—"],
    [0, "0s"],
    [42, "42s"],
    [59.4, "59s"],
    [59.5, "1m 0s"],
    [187, "3m 7s"],
    [3599.4, "59m 59s"],
    [3600, "1h 0m"],
    [7500, "2h 5m"],
    [96_000, "26h 40m"],
  ])("%j seconds show as %s", (seconds, text) => {
    expect(formatTimeLeft(seconds)).toBe(text);
  });
});

describe("formatDate (Europe/Berlin, en-GB)", () => {
  const at = (text: string) => new Date(text).getTime();
  it.each([
    ["today", "2026-06-10T08:05:00+02:00", "2026-06-10T21:00:00+02:00", "08:05"],
    ["23 hours ago, yesterday", "2026-06-09T22:30:00+02:00", "2026-06-10T21:30:00+02:00", "Yesterday 22:30"],
    ["yesterday just after midnight", "2026-06-09T00:01:00+02:00", "2026-06-10T23:59:00+02:00", "Yesterday 00:01"],
    ["two days back", "2026-06-08T23:59:00+02:00", "2026-06-10T00:01:00+02:00", "8 Jun 23:59"],
    ["last year, no year shown", "2025-12-24T18:00:00+01:00", "2026-06-10T12:00:00+02:00", "24 Dec 18:00"],
    // Clocks went forward on 29 March: the day before 30 March is 29 March although fewer
    // than 24 hours separate 29 March 00:30 from 30 March 00:30.
    ["yesterday across spring forward", "2026-03-29T10:00:00+02:00", "2026-03-30T00:30:00+02:00", "Yesterday 10:00"],
    ["the day before across spring forward", "2026-03-28T23:45:00+01:00", "2026-03-30T00:30:00+02:00", "28 Mar 23:45"],
    // Clocks went back on 25 October: 24 hours before 26 October 23:30 is still 25 October.
    ["two days back across fall back", "2026-10-24T23:45:00+02:00", "2026-10-26T00:15:00+01:00", "24 Oct 23:45"],
  ])("%s", (_label, when, now, text) => {
    expect(formatDate(at(when), at(now))).toBe(text);
  });
});

// The page runs in Berlin; the system's zone comes by name and every date follows it.
describe("dates in the zone the system names", () => {
  afterEach(() => setTimeZone(null));
  const at = (text: string) => new Date(text).getTime();

  it.each([
    // Berlin's yesterday evening is Tokyo's early morning of today.
    ["Asia/Tokyo", "2026-06-09T18:30:00+02:00", "2026-06-10T14:00:00+02:00", "01:30"],
    // Berlin's early morning is New York's yesterday evening.
    ["America/New_York", "2026-06-10T04:00:00+02:00", "2026-06-10T14:00:00+02:00", "Yesterday 22:00"],
    // New York's clocks went forward on 8 March, three weeks before Berlin's.
    ["America/New_York", "2026-03-08T10:00:00-04:00", "2026-03-09T00:30:00-04:00", "Yesterday 10:00"],
    ["America/New_York", "2026-03-07T23:45:00-05:00", "2026-03-09T00:30:00-04:00", "7 Mar 23:45"],
    // Past the date line a new day began while Berlin's morning is still today's.
    ["Pacific/Kiritimati", "2026-06-10T08:00:00+02:00", "2026-06-10T12:00:00+02:00", "Yesterday 20:00"],
  ])("%s: %s shows as %s at %s", (zone, when, now, text) => {
    setTimeZone(zone);
    expect(formatDate(at(when), at(now))).toBe(text);
  });

  it("the full date and time, and the day's end, are the zone's", () => {
    const noon = Date.UTC(2025, 0, 10, 12);
    setTimeZone("Asia/Tokyo");
    expect(formatDateTime(noon)).toBe("10/01/2025, 21:00:00");
    // Three hours until midnight in Tokyo, eleven in Berlin.
    expect(localDay(noon)).toEqual({ day: 20250110, msToNextDay: 3 * 3_600_000 });
    setTimeZone("America/New_York");
    expect(formatDateTime(noon)).toBe("10/01/2025, 07:00:00");
  });

  it.each([
    ["no name", null],
    ["a name the engine does not know", "Mars/Olympus"],
    ["a rule that is no name", "JST-9"],
  ])("%s leaves the page's own zone", (_label, name) => {
    setTimeZone("Asia/Tokyo");
    setTimeZone(name);
    expect(shownTimeZone()).toBe("Europe/Berlin");
    expect(formatDateTime(Date.UTC(2025, 0, 10, 12))).toBe("10/01/2025, 13:00:00");
  });
});

describe("stateLabels", () => {
  it("has a word for each of the eight states, and none for anything else", () => {
    expect(Object.keys(stateLabels)).toHaveLength(8);
    expect(stateLabels.waiting_retry).toBe("Retrying soon");
    expect(stateLabels.finalizing).toBe("Saving");
    for (const other of ["unknown", "constructor", "toString", "__proto__", "Queued"]) {
      expect(stateLabels[other]).toBeUndefined();
    }
  });
});

describe("fileCategory", () => {
  it.each([
    ["clip.MP4", { kind: "video", label: "Video" }],
    ["song.flac", { kind: "music", label: "Music" }],
    ["photo.heic", { kind: "image", label: "Image" }],
    ["src.tar.gz", { kind: "archive", label: "GZ" }],
    ["report.pdf", { kind: "document", label: "PDF" }],
    ["setup.exe", { kind: "program", label: "EXE" }],
    ["tool.AppImage", { kind: "app", label: "App" }],
    ["debian.iso", { kind: "disk", label: "ISO" }],
    ["data.xyz", { kind: "other", label: "XYZ" }],
    ["a.abcdefghij", { kind: "other", label: "ABCDEFGHIJ" }],
    [".bashrc", null],
    ["name.", null],
    ["README", null],
    ["file.tar-gz", null],
    ["a.abcdefghijk", null],
    ["a.m p4", null],
    ["a.mp4é", null],
    ["", null],
  ])("%j gives %j", (name, expected) => {
    expect(fileCategory(name)).toEqual(expected);
  });

  it("knows 81 extensions, each of one kind", () => {
    expect(categoryByExtension.size).toBe(81);
  });
});

describe("isVideoLink", () => {
  it("reads the shared list of 19 domains", () => {
    expect(videoSiteDomains).toHaveLength(19);
    expect(videoSiteDomains[0]).toBe("youtube.com");
  });

  it.each([
    ["https://youtube.com/watch?v=1", true],
    ["https://www.youtube.com/watch?v=1", true],
    ["https://m.youtube.com:8443/watch", true],
    ["https://YOUTU.BE/abc", true],
    ["ftp://vimeo.com/1", true],
    ["https://user:pw@archive.org/details/x", true],
    ["https://notyoutube.com/watch", false],
    ["https://youtube.com.evil.example/watch", false],
    ["https://example.com/?u=https://youtube.com", false],
    ["youtube.com/watch?v=1", false],
    ["not a link", false],
    ["", false],
    ["mailto:someone@youtube.com", false],
  ])("%j is %s", (text, expected) => {
    expect(isVideoLink(text)).toBe(expected);
  });
});

describe("isWebLink", () => {
  it.each([
    ["https://a", true],
    ["http://example.com/a b", false],
    ["https:// a", false],
    ["  https://example.com/x.zip \n", true],
    ["https://", false],
    ["HTTPS://example.com", false],
    ["ftp://example.com", false],
    ["https://example.com/\u00a0x", false],
  ])("%j is %s", (text, expected) => {
    expect(isWebLink(text)).toBe(expected);
  });
});
