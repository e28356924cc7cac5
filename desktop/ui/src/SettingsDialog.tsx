// Every setting of the application in seven panes. Save writes them all back, one setter after
// another; the appearance, the extension folder and the update check act at once.

import { useState, type FormEvent, type ReactNode } from "react";
import { api, errorMessage, pickFolder, type PickFolderOptions } from "./api";
import { toNumber } from "./format";
import { Icon, type IconName } from "./Icon";
import { Modal } from "./Modal";
import { applyTheme, readTheme, type ThemeChoice } from "./theme";
import type { ScheduleDto, SettingsView, WhenDone } from "./types";

export const settingsSections = [
  { id: "general", label: "General", hint: "Folder and startup" },
  { id: "downloads", label: "Downloads", hint: "Folders, alerts and finishing up" },
  { id: "browser", label: "Browser", hint: "Extension for Chrome, Edge and Brave" },
  { id: "speed", label: "Speed", hint: "Connections and limits" },
  { id: "schedule", label: "Schedule", hint: "When to download" },
  { id: "updates", label: "Updates", hint: "Keep the app current" },
  { id: "about", label: "About", hint: "Version and help" },
] as const;

export type SettingsSection = (typeof settingsSections)[number]["id"];

// Element i of a schedule's days, Monday first.
export const weekdayLabels = ["Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"] as const;

const appearanceChoices: { value: ThemeChoice; icon: IconName; label: string }[] = [
  { value: "system", icon: "monitor", label: "System" },
  { value: "light", icon: "sun", label: "Light" },
  { value: "dark", icon: "moon", label: "Dark" },
];

const whenDoneChoices: { value: WhenDone; label: string }[] = [
  { value: "nothing", label: "Do nothing" },
  { value: "sleep", label: "Sleep" },
  { value: "shutdown", label: "Shut down" },
];

export const speedLimitMessage = "Speed limit must be a whole number of KB/s.";

export interface SettingsFieldProps {
  label: string;
  help?: ReactNode;
  children?: ReactNode;
}

export function SettingsField({ label, help, children }: SettingsFieldProps) {
  return (
    <div className="field">
      <div className="field-text">
        <span className="field-label">{label}</span>
        {help !== undefined && <span className="field-help">{help}</span>}
      </div>
      <div className="field-control">{children}</div>
    </div>
  );
}

export interface SwitchProps {
  label: string;
  on: boolean;
  onChange: (on: boolean) => void;
  disabled?: boolean;
}

export function Switch({ label, on, onChange, disabled = false }: SwitchProps) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={on}
      aria-label={label}
      className={on ? "switch on" : "switch"}
      disabled={disabled}
      onClick={() => onChange(!on)}
    >
      <span />
    </button>
  );
}

// A count from 1 to max: the web view's own field check stops a value outside before Save.
function CountInput(props: { label: string; max: number; value: string; onChange: (text: string) => void }) {
  return (
    <input
      type="number"
      className="short"
      min={1}
      max={props.max}
      aria-label={props.label}
      value={props.value}
      onChange={(event) => props.onChange(event.target.value)}
    />
  );
}

// A row whose control is a switch of the same name.
function SwitchField({ help, ...control }: SwitchProps & { help: string }) {
  return (
    <SettingsField label={control.label} help={help}>
      <Switch {...control} />
    </SettingsField>
  );
}

export interface SettingsDialogProps {
  settings: SettingsView;
  initialSection?: string;
  onClose: () => void;
  onSaved: () => void;
}

function isSection(id: string | undefined): id is SettingsSection {
  return settingsSections.some((section) => section.id === id);
}

// The limit is kept in bytes per second; the field speaks whole KB/s (1 KB = 1000 bytes).
function limitText(globalLimit: string | null): string {
  const bytes = toNumber(globalLimit);
  return bytes ? String(Math.round(bytes / 1000)) : "";
}

type Days = ScheduleDto["days"];

export function SettingsDialog({ settings, initialSection, onClose, onSaved }: SettingsDialogProps) {
  const [section, setSection] = useState<SettingsSection>(
    isSection(initialSection) ? initialSection : "general",
  );
  const [speedLimit, setSpeedLimit] = useState(() => limitText(settings.globalLimit));
  const [maxActive, setMaxActive] = useState(String(settings.maxActive));
  const [folder, setFolder] = useState(settings.defaultDir);
  const [connections, setConnections] = useState(String(settings.maxConnections));
  const [adaptive, setAdaptive] = useState(settings.adaptive);
  const [schedule, setSchedule] = useState<ScheduleDto>(() => ({
    ...settings.schedule,
    days: [...settings.schedule.days] as Days,
  }));
  const [autoUpdate, setAutoUpdate] = useState(settings.autoUpdate);
  const [autostart, setAutostart] = useState(settings.autostart);
  const [appearance, setAppearance] = useState<ThemeChoice>(() => readTheme());
  const [showOnHandoff, setShowOnHandoff] = useState(settings.showOnHandoff);
  const [showOnError, setShowOnError] = useState(settings.showOnError);
  const [notifyDone, setNotifyDone] = useState(settings.notifyDone);
  const [sortByType, setSortByType] = useState(settings.sortByType);
  const [watchClipboard, setWatchClipboard] = useState(settings.watchClipboard);
  // A stored action the list does not offer shows as "Do nothing", so Save sends just that.
  const [whenDone, setWhenDone] = useState<WhenDone>(
    whenDoneChoices.find((choice) => choice.value === settings.whenDone)?.value ?? "nothing",
  );
  const [extensionFolder, setExtensionFolder] = useState<string | null>(null);
  const [updateText, setUpdateText] = useState<string | null>(null);
  const [checking, setChecking] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const current = settingsSections.find((entry) => entry.id === section)!;

  const save = async (event: FormEvent) => {
    event.preventDefault();
    setError(null);
    const limit = speedLimit.trim();
    if (limit !== "" && !/^[0-9]+$/.test(limit)) {
      setSection("speed");
      setError(speedLimitMessage);
      return;
    }
    // BigInt: a limit past 2^53 bytes per second must reach the command unrounded.
    const kilobytes = limit === "" ? 0n : BigInt(limit);
    const limitBytes = kilobytes > 0n ? (kilobytes * 1000n).toString() : null;
    // An empty field reads as 0, which the command refuses with its own words.
    const count = (text: string) => Number(text);
    const steps: (() => Promise<unknown>)[] = [
      () => api.setGlobalLimit(limitBytes),
      () => api.setMaxActive(count(maxActive)),
      () => api.setConnections(count(connections), adaptive),
      () => api.setSchedule(schedule),
      () => api.setAutoUpdate(autoUpdate),
      () => api.setAutostart(autostart),
      () => api.setFlag("show_on_handoff", showOnHandoff),
      () => api.setFlag("show_on_error", showOnError),
      () => api.setFlag("notify_done", notifyDone),
      () => api.setFlag("sort_by_type", sortByType),
      () => api.setFlag("watch_clipboard", watchClipboard),
      () => api.setWhenDone(whenDone),
    ];
    if (folder !== settings.defaultDir) steps.push(() => api.setDefaultDir(folder));
    for (const step of steps) {
      try {
        await step();
      } catch (failure) {
        // The steps before stay in force; the rest are not sent.
        setError(errorMessage(failure));
        return;
      }
    }
    onSaved();
  };

  const chooseAppearance = (choice: ThemeChoice) => {
    setAppearance(choice);
    applyTheme(choice);
  };

  const browse = async () => {
    const options: PickFolderOptions = { directory: true };
    if (folder) options.defaultPath = folder;
    try {
      const chosen = await pickFolder(options);
      if (typeof chosen === "string") setFolder(chosen);
    } catch (failure) {
      setError(errorMessage(failure));
    }
  };

  const openExtensionFolder = async () => {
    try {
      setExtensionFolder(await api.openExtensionFolder());
    } catch (failure) {
      setError(errorMessage(failure));
    }
  };

  const checkForUpdates = async () => {
    setChecking(true);
    try {
      setUpdateText(await api.checkForUpdates());
    } catch (failure) {
      setUpdateText(errorMessage(failure));
    } finally {
      setChecking(false);
    }
  };

  const setDay = (index: number) =>
    setSchedule((previous) => {
      const days = [...previous.days] as Days;
      days[index] = !days[index];
      return { ...previous, days };
    });

  const pane = (): ReactNode => {
    switch (section) {
      case "general":
        return (
          <>
            <SettingsField label="Appearance" help="System follows your desktop's setting.">
              <div className="segmented" role="radiogroup" aria-label="Appearance">
                {appearanceChoices.map((choice) => (
                  <button
                    key={choice.value}
                    type="button"
                    role="radio"
                    aria-checked={appearance === choice.value}
                    className={appearance === choice.value ? "on" : undefined}
                    onClick={() => chooseAppearance(choice.value)}
                  >
                    <Icon name={choice.icon} /> {choice.label}
                  </button>
                ))}
              </div>
            </SettingsField>
            <SettingsField label="Download folder" help="New downloads are saved here.">
              <input
                className="folder"
                aria-label="Download folder"
                value={folder}
                spellCheck={false}
                onChange={(event) => setFolder(event.target.value)}
              />
              <button type="button" onClick={() => void browse()}>
                Browse
              </button>
            </SettingsField>
            <SwitchField
              label="Start when I log in"
              help="Opens quietly in the tray and continues unfinished downloads."
              on={autostart}
              onChange={setAutostart}
            />
            <SwitchField
              label="Open the app for browser downloads"
              help="Off: downloads start quietly in the background."
              on={showOnHandoff}
              onChange={setShowOnHandoff}
            />
            <SwitchField
              label="Open the app when a download fails"
              help="So problems are never missed."
              on={showOnError}
              onChange={setShowOnError}
            />
          </>
        );
      case "downloads":
        return (
          <>
            <SwitchField
              label="Sort into folders by type"
              help="Video, Music, Programs, Compressed, Documents and Pictures inside your download folder."
              on={sortByType}
              onChange={setSortByType}
            />
            <SwitchField
              label="Notify when a download finishes"
              help="A notification with the file name."
              on={notifyDone}
              onChange={setNotifyDone}
            />
            <SwitchField
              label="Offer copied links"
              help="Copy a link to a file and the app offers to download it."
              on={watchClipboard}
              onChange={setWatchClipboard}
            />
            <SettingsField
              label="When all downloads finish"
              help="Runs once, then goes back to Do nothing. Shut down waits one minute."
            >
              <select
                aria-label="When all downloads finish"
                value={whenDone}
                onChange={(event) => setWhenDone(event.target.value as WhenDone)}
              >
                {whenDoneChoices.map((choice) => (
                  <option key={choice.value} value={choice.value}>
                    {choice.label}
                  </option>
                ))}
              </select>
            </SettingsField>
          </>
        );
      case "browser":
        return (
          <>
            <SettingsField label="Browser extension" help="Catches downloads in Chrome, Edge and Brave.">
              <button type="button" onClick={() => void openExtensionFolder()}>
                Open extension folder
              </button>
            </SettingsField>
            <ol className="steps">
              <li>
                In your browser open <code>chrome://extensions</code> (Edge: <code>edge://extensions</code>,
                Brave: <code>brave://extensions</code>).
              </li>
              <li>
                Turn on <b>Developer mode</b>.
              </li>
              <li>
                Click <b>Load unpacked</b> and choose the extension folder
                {extensionFolder === null ? (
                  " (button above)"
                ) : (
                  <>
                    : <code>{extensionFolder}</code>
                  </>
                )}
                .
              </li>
              <li>
                Pin it from the puzzle-piece menu. Its pop-up should say <b>Connected</b>.
              </li>
            </ol>
          </>
        );
      case "speed":
        return (
          <>
            <SettingsField label="Connections per download" help="1–16. More connections are usually faster.">
              <CountInput label="Connections per download" max={16} value={connections} onChange={setConnections} />
            </SettingsField>
            <SettingsField label="Files at once" help="How many files download at the same time.">
              <CountInput label="Files at once" max={20} value={maxActive} onChange={setMaxActive} />
            </SettingsField>
            <SettingsField
              label="Speed limit"
              help="KB/s for all downloads together. Empty means no limit. 1 MB/s = 8 Mbps."
            >
              <input
                className="short"
                inputMode="numeric"
                placeholder="No limit"
                aria-label="Speed limit in KB/s"
                value={speedLimit}
                onChange={(event) => setSpeedLimit(event.target.value)}
              />
            </SettingsField>
            <SwitchField
              label="Gentle mode"
              help="Adds connections only when they help. Kinder to servers, but slower when other apps download."
              on={adaptive}
              onChange={setAdaptive}
            />
          </>
        );
      case "schedule":
        return (
          <>
            <SettingsField
              label="Only download at certain times"
              help="Outside these hours downloads wait and continue later."
            >
              <Switch
                label="Only download at certain times"
                on={schedule.enabled}
                onChange={(enabled) => setSchedule((previous) => ({ ...previous, enabled }))}
              />
            </SettingsField>
            <SettingsField label="Hours" help="23:00 to 06:00 runs overnight.">
              <input
                type="time"
                aria-label="From"
                value={schedule.start}
                disabled={!schedule.enabled}
                onChange={(event) => {
                  const start = event.target.value;
                  setSchedule((previous) => ({ ...previous, start }));
                }}
              />
              <span className="muted">to</span>
              <input
                type="time"
                aria-label="To"
                value={schedule.stop}
                disabled={!schedule.enabled}
                onChange={(event) => {
                  const stop = event.target.value;
                  setSchedule((previous) => ({ ...previous, stop }));
                }}
              />
            </SettingsField>
            <SettingsField label="Days">
              <div className="chips" role="group" aria-label="Days">
                {weekdayLabels.map((label, index) => (
                  <button
                    key={label}
                    type="button"
                    className={schedule.days[index] ? "chip on" : "chip"}
                    aria-pressed={schedule.days[index]}
                    disabled={!schedule.enabled}
                    onClick={() => setDay(index)}
                  >
                    {label}
                  </button>
                ))}
              </div>
            </SettingsField>
          </>
        );
      case "updates":
        return (
          <>
            <SwitchField
              label="Install updates automatically"
              help="Only installs when nothing is downloading."
              on={autoUpdate}
              onChange={setAutoUpdate}
            />
            <SettingsField
              label="Check now"
              help={checking ? "Checking…" : (updateText ?? `You have version ${settings.version}.`)}
            >
              <button type="button" disabled={checking} onClick={() => void checkForUpdates()}>
                {checking ? "Checking…" : "Check for updates"}
              </button>
            </SettingsField>
          </>
        );
      case "about":
        return (
          <div className="about">
            <div className="about-name">Brastow Downloader</div>
            <div className="muted">Version {settings.version}</div>
            <div className="muted">
              Fast, crash-safe downloads for Linux. Files go straight from the website to your PC.
            </div>
          </div>
        );
    }
  };

  return (
    <Modal title="Settings" onClose={onClose} wide>
      <form className="settings" onSubmit={save}>
        <nav className="settings-nav" aria-label="Settings sections">
          {settingsSections.map((entry) => (
            <button
              key={entry.id}
              type="button"
              className={entry.id === section ? "active" : undefined}
              aria-current={entry.id === section ? "page" : undefined}
              onClick={() => setSection(entry.id)}
            >
              {entry.label}
            </button>
          ))}
        </nav>
        <div className="settings-pane">
          <div className="settings-head">
            <h3>{current.label}</h3>
            <p className="hint">{current.hint}</p>
          </div>
          {pane()}
          {error !== null && (
            <p className="error" role="alert">
              {error}
            </p>
          )}
          <div className="actions">
            <button type="button" onClick={onClose}>
              Cancel
            </button>
            <button type="submit" className="primary">
              Save
            </button>
          </div>
        </div>
      </form>
    </Modal>
  );
}
