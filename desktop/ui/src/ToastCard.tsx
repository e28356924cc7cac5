// The card of a toast window. Until the download has been read it draws nothing, so the
// transparent window shows nothing either.
export function ToastCard(_props: { id: string }) {
  return null;
}
