import { createRoot } from "react-dom/client";
import "./styles.css";
import { App } from "./App";
import { prepareDocument } from "./boot";
import { ToastWindow } from "./ToastCard";

const id = prepareDocument();
const root = document.getElementById("root");
if (root) createRoot(root).render(id !== null ? <ToastWindow first={id} /> : <App />);
