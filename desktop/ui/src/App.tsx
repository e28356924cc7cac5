// The main window's content.
export function App() {
  return <div className="app" />;
}
