// Downloads as list_downloads answers them, for the page in chromium.
import type { DownloadView } from "../src/types";
import { settingsView } from "../tests/fixtures";

const hour = 3_600_000;
// A fixed "now" would not match the browser's clock; the tests only need recent times.
const now = Date.now();

export function download(index: number, overrides: Partial<DownloadView> = {}): DownloadView {
  const id = `00000000-0000-4000-8000-${index.toString(16).padStart(12, "0")}`;
  const name = overrides.name ?? `file-${index}.zip`;
  return {
    id,
    url: `https://files.example.com/pub/${encodeURIComponent(name)}`,
    host: "files.example.com",
    name,
    state: "completed",
    reason: null,
    destDir: "/home/user/Downloads",
    finalPath: `/home/user/Downloads/${name}`,
    total: "52428800",
    durable: "52428800",
    priority: "normal",
    rateLimit: null,
    attempts: 0,
    sha256: null,
    createdAt: now - index * hour,
    updatedAt: now - index * hour,
    ...overrides,
  };
}

// One of each state, with names of the kinds the tags colour.
export function sampleList(): DownloadView[] {
  return [
    download(1, { name: "debian-12.8.0-amd64-netinst.iso", host: "cdimage.debian.org", state: "downloading", total: "661651456", durable: "210000000", finalPath: null }),
    download(2, { name: "holiday-in-the-mountains.mp4", host: "videos.example.com", state: "queued", total: null, durable: "0", finalPath: null }),
    download(3, { name: "linux-6.12.tar.gz", host: "cdn.kernel.org", state: "paused", total: "146000000", durable: "64000000", finalPath: null, reason: "Paused" }),
    download(4, { name: "annual-report-2024.pdf", host: "example.com", state: "failed", total: null, durable: "0", finalPath: null, reason: "server answered 404 Not Found" }),
    download(5, { name: "song.flac", host: "music.example.net", state: "completed", total: "32100000", durable: "32100000" }),
    download(6, { name: "photos.zip", host: "share.example.org", state: "waiting_retry", total: "90000000", durable: "12000000", finalPath: null, reason: "connection reset; retrying in 20 s" }),
    download(7, { name: "setup.exe", host: "downloads.example.com", state: "canceled", total: "5000000", durable: "100000", finalPath: null }),
    download(8, { name: "app-release.apk", host: "apps.example.com", state: "finalizing", total: "40000000", durable: "40000000", finalPath: null }),
  ];
}

export const settings = settingsView({ defaultDir: "/home/user/Downloads" });
