// The program's windows as a user meets them: buttons and fields found by their visible
// words or accessible names, the download table read as it is drawn, and the toast found
// among the session's windows.

import { By, Key } from "selenium-webdriver";

// An XPath string literal for any text.
function literal(text) {
  if (!text.includes("'")) return `'${text}'`;
  if (!text.includes('"')) return `"${text}"`;
  return `concat('${text.replaceAll("'", `', "'", '`)}')`;
}

// What each row of the download table shows, read in one go.
const readRows = `
  return [...document.querySelectorAll('table[aria-label="Downloads"] tbody tr')].map((tr) => ({
    name: tr.querySelector('.file')?.textContent ?? '',
    state: tr.dataset.state,
    status: tr.querySelector('.badge')?.textContent ?? '',
    reason: tr.querySelector('.badge')?.getAttribute('title') ?? null,
    sub: tr.querySelector('.sub')?.textContent ?? '',
    percent: tr.querySelector('.pct')?.textContent ?? '',
    size: tr.querySelector('.col-size')?.textContent ?? '',
    tag: tr.querySelector('.tag')?.textContent ?? null,
    host: tr.querySelector('.host-name')?.textContent ?? '',
    arriving: tr.classList.contains('arriving'),
  }));`;

export class MainWindow {
  constructor(journey, driver) {
    this.journey = journey;
    this.driver = driver;
    this.handle = null;
  }

  until(probe, what, timeout) {
    return this.journey.until(probe, what, timeout);
  }

  // The page has drawn its toolbar; the window's handle is remembered for coming back.
  async ready() {
    await this.find(this.buttonXPath("Add download"), "the main window's toolbar");
    this.handle = await this.driver.getWindowHandle();
  }

  // Shown by the program itself, not by the user (a hand-off, a failure): on the screen, then
  // drawn.
  async cameForward() {
    await this.until(() => this.journey.visibleWindows().includes("Brastow Downloader"), "the main window to come forward");
    await this.ready();
  }

  // The page has started in its window, shown or not: its status bar names the version it
  // read, which it asked for together with the program's events.
  async booted() {
    await this.until(
      () => this.driver.executeScript("return /^Brastow Downloader v\\d/.test(document.querySelector('footer .muted')?.textContent ?? '')"),
      "the page to start",
    );
  }

  buttonXPath(words) {
    return `//button[normalize-space()=${literal(words)} or @aria-label=${literal(words)}]`;
  }

  dialogXPath(title) {
    return `//*[@role='dialog' and @aria-label=${literal(title)}]`;
  }

  async exists(xpath) {
    const found = await this.driver.findElements(By.xpath(xpath));
    return found.length > 0 && (await found[0].isDisplayed()) ? found[0] : null;
  }

  // The shown element at `xpath`, waited for.
  find(xpath, what = xpath, timeout) {
    return this.until(() => this.exists(xpath), what, timeout);
  }

  button(words, timeout) {
    return this.find(this.buttonXPath(words), `the button "${words}"`, timeout);
  }

  async click(words) {
    await (await this.button(words)).click();
  }

  // A form field by the words of its label.
  field(label) {
    return this.find(
      `//label[starts-with(normalize-space(), ${literal(label)})]//*[self::input or self::textarea or self::select]` +
        ` | //*[self::input or self::textarea][@aria-label=${literal(label)}]` +
        ` | //*[@id=//label[normalize-space()=${literal(label)}]/@for]`,
      `the field "${label}"`,
    );
  }

  // Replaces what the field holds, as a user does: everything selected, then typed over.
  async type(label, text) {
    const field = await this.field(label);
    await field.sendKeys(Key.chord(Key.CONTROL, "a"), Key.BACK_SPACE);
    // Line breaks as the Enter key: WebDriver drops the character itself.
    await field.sendKeys(...text.split("\n").flatMap((line, i) => (i === 0 ? [line] : [Key.ENTER, line])));
    const value = await field.getAttribute("value");
    if (value !== text) throw new Error(`the field "${label}" holds ${JSON.stringify(value)} after typing`);
    return field;
  }

  // A time field takes the hours, the colon that moves on to the minutes, and the minutes.
  async typeTime(label, hhmm) {
    const field = await this.field(label);
    await field.sendKeys(hhmm);
    const value = await field.getAttribute("value");
    if (value !== hhmm) throw new Error(`the field "${label}" holds ${JSON.stringify(value)} after typing ${hhmm}`);
    return field;
  }

  dialog(title) {
    return this.find(this.dialogXPath(title), `the dialog "${title}"`);
  }

  async dialogGone(title) {
    await this.until(
      async () => (await this.driver.findElements(By.xpath(this.dialogXPath(title)))).length === 0,
      `the dialog "${title}" to close`,
    );
  }

  // The Add dialog filled with the links, one a line; its button counts them.
  async addLinks(urls) {
    await this.click("Add download");
    await this.dialog("Add download");
    await this.type("Links", urls.join("\n"));
    await this.click(urls.length === 1 ? "Download" : `Add ${urls.length} downloads`);
    await this.dialogGone("Add download");
  }

  rows() {
    return this.driver.executeScript(readRows);
  }

  async row(name) {
    return (await this.rows()).find((r) => r.name === name) ?? null;
  }

  // Waits until the row of `name` satisfies `test`; the row as last drawn.
  rowWhere(name, test, what, timeout) {
    return this.until(
      async () => {
        const row = await this.row(name);
        return row && test(row) ? row : false;
      },
      `the row "${name}" ${what}`,
      timeout,
    );
  }

  // The row's own buttons show while the pointer is over it: moves there, then clicks the
  // button with that accessible name ("Pause film.mkv").
  async clickRowButton(name, label) {
    const file = await this.find(`//tr//span[@class='file' and normalize-space()=${literal(name)}]`, `the row "${name}"`);
    await this.driver.actions().move({ origin: file }).perform();
    const button = await this.find(`//button[@aria-label=${literal(label)}]`, `the row button "${label}"`);
    await button.click();
  }

  text(selector) {
    return this.driver.executeScript(`return document.querySelector(${JSON.stringify(selector)})?.textContent ?? null`);
  }

  // The toast window, once the program shows one: the session switched to it. A toast that
  // closed may stay loaded, hidden, for the next one, and is passed over.
  async switchToToast(timeout = 30_000) {
    const handle = await this.until(
      async () => {
        for (const handle of await this.driver.getAllWindowHandles()) {
          if (handle === this.handle) continue;
          await this.driver.switchTo().window(handle);
          if (
            (await this.driver.getCurrentUrl()).includes("#toast=") &&
            (await this.driver.executeScript("return document.visibilityState === 'visible'"))
          ) {
            return handle;
          }
        }
        await this.driver.switchTo().window(this.handle);
        return false;
      },
      "a toast window",
      timeout,
    );
    return handle;
  }

  // The toast's card has played its entrance: a picture shows it as it stays.
  toastEntered() {
    return this.driver.executeScript("return document.getAnimations().every((a) => a.animationName !== 'toast-in')");
  }

  async switchToMain() {
    await this.driver.switchTo().window(this.handle);
  }
}
